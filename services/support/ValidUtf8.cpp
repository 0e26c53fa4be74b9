/*
 * Makes a string valid UTF-8 in place by putting U+FFFD where a malformed sequence stood. Pure
 * ASCII text returns early without a copy; otherwise a second string is assembled from ASCII runs,
 * valid sequences and replacements, and swapped in at the end.
 */
#include "ValidUtf8.h"

#include <cstdint>
#include <cstring>

namespace {

// The length of the leading run of ASCII bytes, eight at a time: most texts are ASCII throughout.
size_t ascii_prefix(const std::string& text, size_t from)
{
    const char* data = text.data();
    const size_t n = text.size();
    size_t i = from;
    for (; i + 8 <= n; i += 8) {
        uint64_t word;
        memcpy(&word, data + i, sizeof word);
        if ((word & 0x8080808080808080ULL) != 0)
            break;
    }
    // Finds the exact stop inside the word that broke the loop, and covers a tail shorter than
    // eight bytes.
    while (i < n && static_cast<unsigned char>(data[i]) < 0x80)
        ++i;
    return i;
}

}  // namespace

void service_valid_utf8(std::string& text)
{
    size_t i = ascii_prefix(text, 0);
    const size_t n = text.size();
    if (i == n)
        return;
    std::string out(text, 0, i);
    out.reserve(n + 8);
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            const size_t run_end = ascii_prefix(text, i);
            out.append(text, i, run_end - i);
            i = run_end;
            continue;
        }
        size_t length = 0;
        uint32_t code = 0, smallest = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, code = c & 0x1F, smallest = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, code = c & 0x0F, smallest = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, code = c & 0x07, smallest = 0x10000;
        }
        size_t k = 1;
        for (; length != 0 && k < length && i + k < n; ++k) {
            const unsigned char follow = static_cast<unsigned char>(text[i + k]);
            if ((follow & 0xC0) != 0x80)
                break;
            code = (code << 6) | (follow & 0x3F);
        }
        // The lower bound rejects overlong forms: E0 80 80 decodes to 0, below 0x800. Surrogates
        // are refused too.
        if (length != 0 && k == length && code >= smallest && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF)) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips only the bytes accepted so far, so the one that broke the sequence is read
            // again: E2 82 41 becomes U+FFFD and "A".
            i += length != 0 ? k : 1;
        }
    }
    text.swap(out);
}
