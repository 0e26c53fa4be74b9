// vtl::util: strict UTF-8 decoding, URL escapes and integers from wide texts.
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "platform/src/internal.h"
#include "text/BaseString.h"

namespace vtl {
namespace util {

// Decodes UTF-8 to UTF-16, encodes and decodes URL escapes, and reads integers from wide text. The
// UTF-8 decoder is strict and throws an Exception naming the byte offset, whereas urlDecode keeps
// malformed escapes as text and stringToInteger clamps values out of range. The string results are
// collected in a standard string and handed over as zero-terminated text at the end, so a failed
// UTF-8 conversion leaves out untouched. A null input counts as empty text.
void ConvertUTF8toString(BaseString<wchar16>& out, const char* text)
{
    std::u16string units;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    const unsigned char* begin = p;
    // Enough for any input, since no sequence yields more units than it has bytes.
    units.reserve(strlen(reinterpret_cast<const char*>(p)));
    while (*p) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            units.push_back(lead);
            ++p;
            continue;
        }
        int extra;
        // minimum is the smallest code point that needs this sequence length; anything below it is
        // an overlong form.
        uint32_t code, minimum;
        if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1, code = lead & 0x1F, minimum = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2, code = lead & 0x0F, minimum = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3, code = lead & 0x07, minimum = 0x10000;
        } else {
            // 80-BF: a continuation without a lead; C0, C1: always overlong; F5-FF: beyond U+10FFFF.
            throw Exception(
                reinterpret_cast<const wchar16*>(u"Invalid UTF-8: byte 0x%x at offset %u cannot start a character"),
                static_cast<unsigned>(lead), static_cast<unsigned>(p - begin));
        }
        for (int i = 1; i <= extra; ++i) {
            // The terminator also fails this test, so a sequence cut off by the end of the text
            // never reads past it.
            if ((p[i] & 0xC0) != 0x80)
                throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: truncated sequence at offset %u"),
                                static_cast<unsigned>(p - begin));
            // For E2 82 AC the code goes from 0x2 to 0x82 to 0x20AC.
            code = (code << 6) | (p[i] & 0x3F);
        }
        // For example E0 80 AF decodes to 0x2F, which is below 0x800.
        if (code < minimum)
            throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: overlong form at offset %u"),
                            static_cast<unsigned>(p - begin));
        if (code >= 0xD800 && code <= 0xDFFF)
            throw Exception(reinterpret_cast<const wchar16*>(u"Invalid UTF-8: surrogate 0x%x at offset %u"), code,
                            static_cast<unsigned>(p - begin));
        // Lead F4 can still go too high: F4 90 80 80 gives 0x110000.
        if (code > 0x10FFFF)
            throw Exception(
                reinterpret_cast<const wchar16*>(u"Invalid UTF-8: code point 0x%x above 0x10ffff at offset %u"), code,
                static_cast<unsigned>(p - begin));
        if (code >= 0x10000) {
            // U+1F600 leaves 0xF600, which splits into D83D and DE00.
            code -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(code));
        }
        p += extra + 1;
    }
    out.assign(reinterpret_cast<const wchar16*>(units.c_str()));
}

// Escapes the UTF-8 bytes of everything but unreserved characters: a space becomes %20 and U+00E9
// becomes %C3%A9. With allowPercent a '%' passes through, so existing escapes are not encoded
// twice.
BaseString<wchar16> urlEncode(const BaseString<wchar16>& text, bool allowPercent)
{
    static const char hex[] = "0123456789ABCDEF";
    std::u16string out;
    const wchar16* units = text.c_str();
    if (units != nullptr) {
        std::string bytes;
        for (size_t i = 0; units[i];) {
            wchar16 unit = units[i];
            bool plain = (unit >= 'A' && unit <= 'Z') || (unit >= 'a' && unit <= 'z') || (unit >= '0' && unit <= '9') ||
                         unit == '-' || unit == '.' || unit == '_' || unit == '~' || (allowPercent && unit == '%');
            if (plain) {
                out.push_back(static_cast<char16_t>(unit));
                ++i;
                continue;
            }
            bytes.clear();
            wchar16 one[3] = {unit, 0, 0};
            // A pair must be converted together, because toUtf8 would turn each half alone into
            // U+FFFD.
            if (unit >= 0xD800 && unit <= 0xDBFF && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF)
                one[1] = units[++i];
            ++i;
            bytes = detail::toUtf8(one);
            for (unsigned char byte : bytes) {
                out.push_back(u'%');
                out.push_back(static_cast<char16_t>(hex[byte >> 4]));
                out.push_back(static_cast<char16_t>(hex[byte & 0xF]));
            }
        }
    }
    return BaseString<wchar16>(reinterpret_cast<const wchar16*>(out.c_str()));
}

namespace {
int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
}  // namespace

BaseString<char> urlDecode(const char* text)
{
    std::string out;
    if (text != nullptr) {
        out.reserve(strlen(text));
        for (const char* p = text; *p; ++p) {
            if (*p == '%') {
                int high = hexValue(p[1]);
                // The second digit is read only if the first is valid, which keeps the read inside
                // a text ending in "%".
                int low = high < 0 ? -1 : hexValue(p[2]);
                // %00 stays as written, since a zero byte would end the result early. "%41" gives
                // 4 * 16 + 1 = 65, the letter A.
                if (low >= 0 && (high | low) != 0) {
                    out.push_back(static_cast<char>(high * 16 + low));
                    p += 2;
                    continue;
                }
            }
            out.push_back(*p);
        }
    }
    return BaseString<char>(out.c_str());
}

// Reads an optional sign and decimal digits, and sets end to the first unit not used. Without
// digits it returns 0 and sets end back to the start of text, before skipped space or a sign,
// which tells "no number" from a real 0.
int stringToInteger(const wchar16* text, const wchar16** end, bool skipSpace)
{
    if (text == nullptr) {
        if (end != nullptr)
            *end = text;
        return 0;
    }
    const wchar16* p = text;
    if (skipSpace)
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\v' || *p == '\f')
            ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    const wchar16* digits = p;
    long long value = 0;
    // Widened before negating, as 2147483648 does not fit an int.
    const long long limit = negative ? -static_cast<long long>(INT_MIN) : INT_MAX;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Once the limit is reached the value stops growing, but the loop still consumes digits,
        // so "99999999999" gives 2147483647 and end lies after the last digit.
        if (value < limit)
            value = value * 10 + (*p - '0');
        if (value > limit)
            value = limit;
    }
    if (p == digits) {
        if (end != nullptr)
            *end = text;
        return 0;
    }
    if (end != nullptr)
        *end = p;
    return static_cast<int>(negative ? -value : value);
}

}  // namespace util
}  // namespace vtl
