/*
 * Compares, searches and measures zero-terminated texts and formats integers, all on raw pointers
 * and without allocating. The comparisons settle null pointers first and then share one folding
 * loop, while the searches share one template that differs only in the equality it is given. The
 * equals forms test a comparison against 0, so they inherit its null rules: two nulls are equal,
 * and a null sorts before a text, even an empty one. No state is kept between calls.
 */
#include "text/TextFunctions.h"

namespace vtl {

namespace {

// Only A to Z fold; every other byte (above 0x7F too) counts as itself, read as a signed 8-bit value.
inline signed char fold(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<signed char>(c + 0x20) : static_cast<signed char>(c);
}

int compare_folded(const char* a, const char* b, uint32_t n, bool counted)
{
    for (uint32_t i = 0; !counted || i < n; ++i) {
        signed char ca = fold(a[i]);
        signed char cb = fold(b[i]);
        // Two zero bytes end both texts as equal; a zero against another byte differs and stops
        // here too, so neither text is read past its terminator. "Ab" against "abc" gives 0 - 99 =
        // -99.
        if (ca != cb || ca == 0)
            return ca - cb;
    }
    return 0;
}

template <typename T, typename Equal>
const T* search(const T* text, const T* needle, Equal equal)
{
    if (text == nullptr || needle == nullptr)
        return nullptr;
    // An empty needle matches at once, even in an empty text, where the loop below would not run.
    if (*needle == 0)
        return text;
    for (const T* start = text; *start; ++start) {
        const T* t = start;
        const T* n = needle;
        while (*n && *t && equal(*t, *n)) {
            ++t;
            ++n;
        }
        if (*n == 0)
            return start;
        if (*t == 0)
            return nullptr;  // the rest of the text is shorter than the needle
    }
    return nullptr;
}

}  // namespace

int compareNoCase(const char* a, const char* b)
{
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    return compare_folded(a, b, 0, false);
}

int compareNoCaseN(const char* a, const char* b, uint32_t n)
{
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    // Comes after the null checks, so a null and a text differ even over zero characters.
    if (n == 0)
        return 0;
    return compare_folded(a, b, n, true);
}

bool equalsNoCase(const char* a, const char* b)
{
    return compareNoCase(a, b) == 0;
}

bool equalsNoCaseN(const char* a, const char* b, uint32_t n)
{
    return compareNoCaseN(a, b, n) == 0;
}

const char* searchText(const char* text, const char* needle)
{
    return search(text, needle, [](char x, char y) { return x == y; });
}

const wchar16* searchText(const wchar16* text, const wchar16* needle)
{
    return search(text, needle, [](wchar16 x, wchar16 y) { return x == y; });
}

const char* searchTextNoCase(const char* text, const char* needle)
{
    return search(text, needle, [](char x, char y) { return fold(x) == fold(y); });
}

uint32_t safeLength(const char* text)
{
    uint32_t n = 0;
    if (text != nullptr)
        while (text[n])
            ++n;
    return n;
}

uint32_t safeLength(const wchar16* text)
{
    uint32_t n = 0;
    if (text != nullptr)
        while (text[n])
            ++n;
    return n;
}

void formatInteger(int32_t value, char* out)
{
    // Digits come from the remainders, sign-reversed for a negative value; the value itself is never
    // negated, so the smallest 32-bit value formats correctly.
    char scratch[12];
    int count = 0;
    bool negative = value < 0;
    // The body runs before the test so that 0 still yields one digit.
    do {
        int digit = value % 10;
        if (digit < 0)
            digit = -digit;
        scratch[count++] = static_cast<char>('0' + digit);
        value /= 10;
    } while (value != 0);
    char* o = out;
    if (negative)
        *o++ = '-';
    // Digits were stored lowest first: -120 leaves "021" in scratch, read backwards here behind
    // the sign.
    while (count > 0)
        *o++ = scratch[--count];
    *o = '\0';
}

}  // namespace vtl
