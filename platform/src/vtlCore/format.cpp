// Wide texts: the formatter behind every message, and the conversions the libraries share (wide to
// narrow, UTF-16 to UTF-8, errno's text).
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/src/internal.h"
#include "platform/src/vtlCore/core.h"

namespace vtl {
namespace detail {

// Renders printf-like formats into wide text and converts wide text to bytes. formatInto walks the
// format and sends each conversion through putNumber, putPadded or direct puts into a WideBuffer;
// formatNew wraps it and returns a buffer that the caller frees. toUtf8 loops over nextCodePoint
// and appendUtf8, while narrowBytes keeps one byte per unit and refuses units above 0xFF. Wide
// inputs are read up to their zero unit, except in copyText and putPadded, which take a length.
bool narrowBytes(const wchar16* text, std::string& out)
{
    out.clear();
    if (text == nullptr)
        return true;
    for (; *text; ++text) {
        // On failure out keeps the units before this one, so the result must be checked before out
        // is used.
        if (*text > 0xFF)
            return false;
        out.push_back(static_cast<char>(*text));
    }
    return true;
}

namespace {

// Takes a code point up to 0x10FFFF and puts six bits in each trailing byte: U+20AC gives E2 82
// AC.
void appendUtf8(std::string& out, uint32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// The code point at text[i] (a surrogate pair taken whole, a lone surrogate as U+FFFD); i moves on.
uint32_t nextCodePoint(const wchar16* text, size_t& i)
{
    uint32_t unit = text[i++];
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        // Reading one unit ahead stays in bounds, because the unit just taken was not the
        // terminator.
        uint32_t low = text[i];
        if (low >= 0xDC00 && low <= 0xDFFF) {
            ++i;
            // For example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        // The unit after a lone high surrogate is not consumed, so it is decoded by itself on the
        // next call.
        return 0xFFFD;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        return 0xFFFD;
    return unit;
}

}  // namespace

std::string toUtf8(const wchar16* text)
{
    std::string out;
    if (text == nullptr)
        return out;
    for (size_t i = 0; text[i];)
        appendUtf8(out, nextCodePoint(text, i));
    return out;
}

std::string errnoText(int error)
{
    char buffer[256];
    // The text may lie in the local buffer; building the returned string copies it before the
    // buffer goes.
    return strerror_r(error, buffer, sizeof buffer);  // the GNU form returns the text
}

}  // namespace detail

namespace core {
namespace {

void putPadded(WideBuffer& out, const wchar16* text, size_t n, int width, bool left, wchar16 pad)
{
    // Compared before subtracting, since the unsigned difference would wrap for a text longer than
    // the width.
    size_t fill = width > 0 && static_cast<size_t>(width) > n ? static_cast<size_t>(width) - n : 0;
    if (!left)
        for (size_t i = 0; i < fill; ++i)
            out.put(pad);
    out.put(text, n);
    // Fill on the right is spaces whatever pad says, as zeros there would change a number's value.
    if (left)
        for (size_t i = 0; i < fill; ++i)
            out.put(wchar16(' '));
}

void putNumber(WideBuffer& out, unsigned long long magnitude, bool negative, unsigned base, bool upper, int width,
               bool left, bool zero)
{
    // Large enough for 64 bits in the bases used here: 20 decimal digits or 16 hexadecimal ones.
    wchar16 digits[24];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // The digits are stored from the back of the array, lowest first. The body runs at least once,
    // so zero prints as "0".
    do {
        digits[sizeof digits / sizeof digits[0] - 1 - n++] = static_cast<wchar16>(set[magnitude % base]);
        magnitude /= base;
    } while (magnitude != 0);
    const wchar16* text = digits + (sizeof digits / sizeof digits[0] - n);
    if (negative) {
        // The sign must come before the zeros: -42 with %05d puts '-', then pads "42" to width 4,
        // giving "-0042".
        if (zero && !left) {
            out.put(wchar16('-'));
            putPadded(out, text, n, width - 1, false, wchar16('0'));
            return;
        }
        wchar16 signed_text[25];
        signed_text[0] = '-';
        for (size_t i = 0; i < n; ++i)
            signed_text[i + 1] = text[i];
        putPadded(out, signed_text, n + 1, width, left, wchar16(' '));
        return;
    }
    putPadded(out, text, n, width, left, zero && !left ? wchar16('0') : wchar16(' '));
}

}  // namespace

// Renders a wide format: %ls (wide text), %s (narrow text), %i %d (int), %u %x %X (unsigned), %c
// and %%, with the flags '-' and '0', a width, and 'l' (long) on the number conversions. A null text
// argument shows as "(null)"; an unknown conversion is copied as it stands and takes no argument.
void formatInto(WideBuffer& out, const wchar16* format, va_list args)
{
    if (format == nullptr)
        return;
    static const wchar16 kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    for (const wchar16* p = format; *p;) {
        if (*p != '%') {
            const wchar16* start = p;
            while (*p && *p != '%')
                ++p;
            out.put(start, static_cast<size_t>(p - start));
            continue;
        }
        // Remembers the '%' so that an unknown conversion can be copied whole, flags and width
        // included.
        const wchar16* start = p++;
        bool left = false, zero = false;
        for (;; ++p) {
            if (*p == '-')
                left = true;
            else if (*p == '0')
                zero = true;
            else
                break;
        }
        int width = 0;
        // The check stops the reading after a fourth digit, which keeps the width at 9999 or less
        // and the int from overflowing.
        while (*p >= '0' && *p <= '9' && width < 1000)
            width = width * 10 + (*p++ - '0');
        int longs = 0;
        while (*p == 'l' && longs < 2) {
            ++longs;
            ++p;
        }
        switch (*p) {
        case '%': out.put(wchar16('%')); break;
        case 's':
            if (longs) {
                const wchar16* text = va_arg(args, const wchar16*);
                if (text == nullptr)
                    text = kNull;
                size_t n = 0;
                while (text[n])
                    ++n;
                putPadded(out, text, n, width, left, wchar16(' '));
            } else {
                const char* text = va_arg(args, const char*);
                if (text == nullptr)
                    text = "(null)";
                size_t n = strlen(text);
                for (size_t i = 0; !left && static_cast<int>(n + i) < width; ++i)
                    out.put(wchar16(' '));
                // Going through unsigned char keeps a byte such as 0xE9 at 0x00E9 instead of
                // sign-extending it to 0xFFE9.
                for (size_t i = 0; i < n; ++i)
                    out.put(static_cast<wchar16>(static_cast<unsigned char>(text[i])));
                for (size_t i = 0; left && static_cast<int>(n + i) < width; ++i)
                    out.put(wchar16(' '));
            }
            break;
        // Takes an int because variadic arguments narrower than int are promoted; width and flags
        // have no effect here.
        case 'c': out.put(static_cast<wchar16>(va_arg(args, int))); break;
        case 'd':
        case 'i': {
            // The type read must match what the caller passed, so the count of 'l' picks int, long
            // or long long.
            long long value = longs == 2 ? va_arg(args, long long) : longs ? va_arg(args, long) : va_arg(args, int);
            // Negating in unsigned arithmetic also works for the smallest long long, whose
            // positive value does not fit the signed type.
            unsigned long long magnitude =
                value < 0 ? 0ull - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
            putNumber(out, magnitude, value < 0, 10, false, width, left, zero);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long long value = longs == 2 ? va_arg(args, unsigned long long)
                                       : longs    ? va_arg(args, unsigned long)
                                                  : va_arg(args, unsigned);
            putNumber(out, value, false, *p == 'u' ? 10 : 16, *p == 'X', width, left, zero);
            break;
        }
        default:  // not a conversion of ours: keep the text, consume nothing
            // The format ended inside a conversion; returning here keeps the ++p below from
            // stepping past the terminator.
            if (*p == 0) {
                out.put(start, static_cast<size_t>(p - start));
                return;
            }
            // Precision is not supported, so "%.3d" comes out unchanged: "%." is copied here and
            // "3d" follows as plain text.
            out.put(start, static_cast<size_t>(p - start + 1));
            break;
        }
        ++p;
    }
}

// The caller owns the result and releases it with free(). A null result comes with length 0.
wchar16* formatNew(const wchar16* format, va_list args, size_t& length)
{
    WideBuffer out;
    formatInto(out, format, args);
    length = out.length;
    wchar16* text = out.release();
    if (text == nullptr)
        length = 0;
    return text;
}

// Copies length + 1 units, so text must have its terminator at text[length]. A null result means
// null input or no memory, and the caller frees the copy.
wchar16* copyText(const wchar16* text, size_t length)
{
    if (text == nullptr)
        return nullptr;
    wchar16* copy = static_cast<wchar16*>(malloc((length + 1) * sizeof(wchar16)));
    if (copy != nullptr)
        memcpy(copy, text, (length + 1) * sizeof(wchar16));
    return copy;
}

}  // namespace core
}  // namespace vtl
