// The strict UTF-8 decoder against the well-formed byte sequences of the Unicode standard (table
// 3-7): it must accept exactly those, and what it gives must encode back to the input's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/BaseString.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "utf8: %s\n", what);
        abort();
    }
}

// Length of the well-formed sequence at p, 0 when none starts there.
size_t wellFormed(const unsigned char* p, size_t left)
{
    // Needs at least one byte at p. Further bytes are read only after the test on left in the same
    // condition has passed.
    const unsigned char b0 = p[0];
    if (b0 < 0x80)
        return 1;
    auto in = [](unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    // 0xC0 and 0xC1 are left out because they could only start an overlong form of an ASCII
    // character.
    if (in(b0, 0xC2, 0xDF))
        return left >= 2 && in(p[1], 0x80, 0xBF) ? 2 : 0;
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        // After 0xE0 a second byte below 0xA0 would be an overlong form of a value under 0x800.
        // After 0xED one above 0x9F would give a surrogate: ED A0 80 would be 0xD800.
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
        return left >= 3 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) ? 3 : 0;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        // The same idea for four bytes: 0xF0 needs 0x90 or more to reach 0x10000, and 0xF4 stops
        // at 0x8F so that nothing passes 0x10FFFF.
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
        return left >= 4 && in(p[1], lo, hi) && in(p[2], 0x80, 0xBF) && in(p[3], 0x80, 0xBF) ? 4 : 0;
    }
    // Left over are stray continuation bytes, 0xC0, 0xC1 and 0xF5 to 0xFF.
    return 0;
}

// Turns zero-terminated UTF-16 back into UTF-8 in its shortest form, and aborts on an unpaired
// surrogate.
std::string encode(const wchar16* units)
{
    std::string out;
    for (size_t i = 0; units[i]; ++i) {
        uint32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF) {
            // Looking one unit ahead is in bounds even at the end, where it finds the terminating
            // zero and fails the check.
            check(units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF, "high surrogate without its low half");
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else {
            check(!(c >= 0xDC00 && c <= 0xDFFF), "lone low surrogate in the result");
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The decoder takes a zero-terminated text: the input up to its first zero byte.
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.c_str();
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text.data());
    bool valid = true;
    for (size_t i = 0; i < text.size();) {
        const size_t n = wellFormed(bytes + i, text.size() - i);
        if (n == 0) {
            valid = false;
            break;
        }
        i += n;
    }

    // Starts with a text of its own, so a decoder that returned without writing its result would
    // fail the round trip below.
    vtl::WideString out(W16("untouched"));
    try {
        vtl::util::ConvertUTF8toString(out, text.c_str());
    } catch (const vtl::Exception& e) {
        // An exception is right only for ill-formed input. The state of out after a rejection is
        // not checked.
        check(!valid, "well-formed UTF-8 rejected");
        check(e.what() != nullptr && e.what()[0] != 0, "rejection without a message");
        return 0;
    }
    check(valid, "ill-formed UTF-8 accepted");
    check(!out.isNull(), "decoding gave a null string");
    check(encode(out.c_str()) == text, "decoded text does not encode back to the input");
    return 0;
}
