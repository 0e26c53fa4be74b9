// The text functions against plain reference versions: folding only A to Z, the signed byte
// difference of a comparison, null rules, searches (narrow, wide, folded) and the integer text.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/TextFunctions.h"

namespace {

// Aborts instead of returning a failure, because libFuzzer only saves and reports an input when
// the process dies.
void check(bool condition, const char* what)
{
    if (!condition) {
        fprintf(stderr, "textfunctions: %s\n", what);
        abort();
    }
}

// Gives the value that comparisons subtract. Only A to Z move up by 0x20, so 'Z' (0x5A) becomes
// 0x7A, while '[' and '{', which also lie 0x20 apart, stay different.
int fold(char c)
{
    // Fixes the sign whatever the platform's plain char is: 0xC9 counts as -55 and therefore sorts
    // below every ASCII letter.
    const signed char s = static_cast<signed char>(c);
    return (c >= 'A' && c <= 'Z') ? s + 0x20 : s;
}

// n < 0: no limit.
int referenceCompare(const char* a, const char* b, long n)
{
    // The null rules come before the limit: a null sorts below any text, even an empty one, and
    // one null against a text is unequal even when n is 0.
    if (a == nullptr)
        return b == nullptr ? 0 : -1;
    if (b == nullptr)
        return 1;
    for (long i = 0; n < 0 || i < n; ++i) {
        const int x = fold(a[i]), y = fold(b[i]);
        // A zero in both texts ends the loop with 0; a zero in one of them is an ordinary
        // difference. "a" against "B" gives 97 - 98 = -1.
        if (x != y || x == 0)
            return x - y;
    }
    return 0;
}

// Returns a pointer into the caller's own text, so the checks below compare the position of the
// first match and not merely whether there is one.
template <typename T, typename Equal>
const T* referenceSearch(const T* text, const T* needle, Equal equal)
{
    if (text == nullptr || needle == nullptr)
        return nullptr;
    const std::basic_string<T> t(text), n(needle);
    // The sum keeps a needle longer than the text from wrapping an unsigned subtraction. An empty
    // needle matches at once, at the start of the text.
    for (size_t start = 0; start + n.size() <= t.size(); ++start) {
        size_t i = 0;
        while (i < n.size() && equal(t[start + i], n[i]))
            ++i;
        if (i == n.size())
            return text + start;
    }
    return nullptr;
}

// Short texts from a small alphabet with both cases, bytes above 0x7F and their folded look-alikes.
std::string consumeText(FuzzedDataProvider& in, size_t maxLength)
{
    static const char alphabet[] = {'a', 'A', 'b', 'B', 'z', 'Z', '[', '{', '@', '`', '\xC9', '\xE9', '\x7F', '\x80'};
    std::string text;
    const size_t n = in.ConsumeIntegralInRange<size_t>(0, maxLength);
    // Stops when the input runs out; an exhausted provider would go on giving 0 and pad the text
    // with 'a'.
    for (size_t i = 0; i < n && in.remaining_bytes() > 0; ++i) {
        const uint8_t pick = in.ConsumeIntegral<uint8_t>();
        // 224 is 16 times the 14 alphabet entries, so each is equally likely. Higher picks give
        // the bytes 225 to 255, or 1 for a pick of 255, and never a zero, so size() equals the C
        // string length.
        text.push_back(pick < 224 ? alphabet[pick % sizeof alphabet] : static_cast<char>(1 + pick % 255));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider in(data, size);
    while (in.remaining_bytes() > 0) {
        const std::string a = consumeText(in, 12);
        const std::string b = consumeText(in, 6);
        const int nulls = in.ConsumeIntegralInRange<int>(0, 7);  // 1: a null, 2: b null, 3: both
        // Only 1 to 3 make nulls. The test for less than 4 keeps 5 to 7, which share those bits,
        // as rounds with two real texts.
        const char* pa = (nulls & 1) && nulls < 4 ? nullptr : a.c_str();
        const char* pb = (nulls & 2) && nulls < 4 ? nullptr : b.c_str();
        const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, 16);

        check(vtl::compareNoCase(pa, pb) == referenceCompare(pa, pb, -1), "compareNoCase");
        check(vtl::compareNoCaseN(pa, pb, n) == referenceCompare(pa, pb, n), "compareNoCaseN");
        check(vtl::equalsNoCase(pa, pb) == (referenceCompare(pa, pb, -1) == 0), "equalsNoCase");
        check(vtl::equalsNoCaseN(pa, pb, n) == (referenceCompare(pa, pb, n) == 0), "equalsNoCaseN");
        // The comparison is antisymmetric in sign.
        const int forward = vtl::compareNoCase(pa, pb), backward = vtl::compareNoCase(pb, pa);
        check((forward > 0) == (backward < 0) && (forward == 0) == (backward == 0), "compareNoCase sign");

        check(vtl::searchText(pa, pb) == referenceSearch(pa, pb, [](char x, char y) { return x == y; }), "searchText");
        check(vtl::searchTextNoCase(pa, pb) ==
                  referenceSearch(pa, pb, [](char x, char y) { return fold(x) == fold(y); }),
              "searchTextNoCase");

        std::basic_string<wchar16> wa, wb;
        // Widening through unsigned char keeps 0xC9 from becoming 0xFFC9. The extra bit turns 'z'
        // into 0x17A, so the wide search also meets units above 0xFF.
        for (char c : a)
            wa.push_back(static_cast<wchar16>(static_cast<unsigned char>(c) | (c == 'z' ? 0x100 : 0)));
        for (char c : b)
            wb.push_back(static_cast<wchar16>(static_cast<unsigned char>(c) | (c == 'z' ? 0x100 : 0)));
        const wchar16* pwa = pa ? wa.c_str() : nullptr;
        const wchar16* pwb = pb ? wb.c_str() : nullptr;
        check(vtl::searchText(pwa, pwb) == referenceSearch(pwa, pwb, [](wchar16 x, wchar16 y) { return x == y; }),
              "wide searchText");

        check(vtl::safeLength(pa) == (pa ? a.size() : 0), "safeLength");
        check(vtl::safeLength(pwa) == (pwa ? wa.size() : 0), "wide safeLength");

        const int32_t value = in.ConsumeIntegral<int32_t>();
        char out[16];
        char expected[16];
        for (char& c : out)
            c = '#';
        vtl::formatInteger(value, out);
        snprintf(expected, sizeof expected, "%d", static_cast<int>(value));
        check(std::string(out) == expected, "formatInteger");
        // The longest result, "-2147483648", takes 11 characters and a zero, so the bytes from
        // index 12 on must still hold the '#' filled in above.
        for (size_t i = 12; i < sizeof out; ++i)
            check(out[i] == '#', "formatInteger wrote past 12 bytes");
    }
    return 0;
}
