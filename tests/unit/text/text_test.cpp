// BaseString and the text functions: growth, cached length, conversions, search, replace, erase, trims,
// integer text and the A-to-Z-only case folding.
#include <climits>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "text/BaseString.h"
#include "text/TextFunctions.h"

using vtl::NarrowString;
using vtl::WideString;

namespace {

// Makes the text comparable with u"" literals. A null string comes out as an empty one, so tests
// that care about the difference ask isNull().
std::u16string wide(const WideString& s)
{
    return s.c_str() ? std::u16string(reinterpret_cast<const char16_t*>(s.c_str())) : std::u16string();
}

// Counts allocations and can refuse them, through the allocator's test hook.
int g_allocations = 0;
// -1 refuses nothing and 0 refuses every request. A positive number lets that many through first:
// with 2, the third allocation fails.
int g_refuse_after = -1;
// Only granted requests are counted. At 0 the limit is not lowered further, so refusal lasts until
// a test or SetUp changes it.
void* counting_alloc(size_t bytes)
{
    if (g_refuse_after == 0)
        return nullptr;
    if (g_refuse_after > 0)
        --g_refuse_after;
    ++g_allocations;
    return malloc(bytes);
}

class AllocationWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_allocations = 0;
        g_refuse_after = -1;
        vtl::AllocBase::setAllocHook(counting_alloc);
    }
    // Without this, later tests would still allocate through counting_alloc, and after the
    // failed-growth test it would refuse them everything.
    void TearDown() override { vtl::AllocBase::setAllocHook(nullptr); }
};

}  // namespace

TEST(BaseStringGrowth, NewStringIsNullAndStaysNullOnEmptyAppends)
{
    NarrowString s;
    EXPECT_TRUE(s.isNull());
    EXPECT_EQ(s.cachedLength(), NarrowString::kNotCounted);
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.cachedLength(), 0u);  // asking stores the 0
    // Appending nothing allocates no buffer, so the string stays null. Assigning empty text does
    // allocate one, and from then on the string is empty but not null.
    s.append("");
    s.append("abc", 0);
    EXPECT_TRUE(s.isNull());
    s.assign("");
    ASSERT_FALSE(s.isNull());
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(s.length(), 0u);
}

struct CapacityCase {
    // The capacity has to hold the terminator too: 15 characters fit in 16 units, while 16 need 17
    // and so get 32. The exponent is the power of two, 5 for 32.
    size_t text_length;
    uint32_t capacity;
    uint32_t exponent;
};

class AssignCapacity : public ::testing::TestWithParam<CapacityCase> {};

TEST_P(AssignCapacity, SmallestPowerOfTwoAboveTheLengthAndAtLeastSixteen)
{
    const CapacityCase& c = GetParam();
    std::string text(c.text_length, 'x');
    NarrowString s(text.c_str());
    EXPECT_EQ(s.capacity(), c.capacity);
    EXPECT_EQ(s.exponent(), c.exponent);
    EXPECT_EQ(s.length(), c.text_length);
    WideString w(text.c_str());
    // Capacity counts characters, not bytes, so both widths give the same number.
    EXPECT_EQ(w.capacity(), c.capacity);
}

INSTANTIATE_TEST_SUITE_P(Table, AssignCapacity,
                         ::testing::Values(CapacityCase{1, 16, 4}, CapacityCase{15, 16, 4}, CapacityCase{16, 32, 5},
                                           CapacityCase{31, 32, 5}, CapacityCase{32, 64, 6},
                                           CapacityCase{1000, 1024, 10}));

TEST_F(AllocationWatch, AppendsGrowInPlaceUntilTheBufferIsFull)
{
    NarrowString s("0123456789");
    ASSERT_EQ(s.capacity(), 16u);
    const char* before = s.c_str();
    // 10 + 5 characters and the terminator fill the 16 units exactly, so the buffer stays where it
    // is. One more character needs 17 and causes the second allocation.
    s.append("abcde");
    EXPECT_EQ(s.c_str(), before);
    EXPECT_EQ(s.capacity(), 16u);
    EXPECT_EQ(g_allocations, 1);
    s.append("f");
    EXPECT_EQ(s.capacity(), 32u);
    EXPECT_STREQ(s.c_str(), "0123456789abcdef");
    EXPECT_EQ(s.length(), 16u);
    EXPECT_EQ(g_allocations, 2);
}

TEST_F(AllocationWatch, RunOfAppendsAllocatesLogarithmically)
{
    NarrowString s;
    for (int i = 0; i < 10000; ++i)
        s.append("x");
    EXPECT_EQ(s.length(), 10000u);
    // Doubling from 16 units until 10000 characters and the terminator fit ends at 16384, which
    // takes 11 allocations.
    EXPECT_LE(g_allocations, 11);
}

TEST_F(AllocationWatch, AssignmentReusesTheBufferWhenTheTextFits)
{
    NarrowString s("a fairly long text of some thirty units");
    const char* before = s.c_str();
    // A shorter text does not give the larger buffer back; the string keeps it for later use.
    s.assign("short");
    EXPECT_EQ(s.c_str(), before);
    EXPECT_EQ(s.length(), 5u);
    EXPECT_EQ(g_allocations, 1);
}

TEST_F(AllocationWatch, FailedGrowthThrowsMemoryExceptionAndLeavesTheStringUnchanged)
{
    NarrowString s("0123456789abcde");
    // The text fills its 16 units, so the append has to ask for 32, and that request is refused.
    g_refuse_after = 0;
    try {
        s.append("f");
        FAIL() << "no exception";
    } catch (const vtl::MemoryException& e) {
        EXPECT_EQ(e.units(), 32u);
        EXPECT_EQ(e.bytesPerUnit(), 1u);
    }
    // The old buffer and length must survive, so a string may change only after the new buffer has
    // been obtained.
    EXPECT_STREQ(s.c_str(), "0123456789abcde");
    EXPECT_EQ(s.length(), 15u);

    // The refusal is still in force here. The exception reports 16 units of 2 bytes, and a string
    // that was null stays null.
    WideString w;
    try {
        w.assign(W16("x"));
        FAIL() << "no exception";
    } catch (const vtl::MemoryException& e) {
        EXPECT_EQ(e.units(), 16u);
        EXPECT_EQ(e.bytesPerUnit(), 2u);
    }
    EXPECT_TRUE(w.isNull());
}

TEST(BaseStringAppend, SelfAppendAndSelfAssign)
{
    NarrowString s("ab");
    s.append(s);
    EXPECT_STREQ(s.c_str(), "abab");
    EXPECT_EQ(s.length(), 4u);

    NarrowString big(std::string(12, 'z').c_str());
    // 24 characters and the terminator do not fit in 16 units, so the string moves to a larger
    // buffer while its old one is the source. The old one must stay readable until the copy is
    // done.
    big.append(big);  // grows while reading itself
    EXPECT_EQ(std::string(big.c_str()), std::string(24, 'z'));

    NarrowString same("unchanged");
    // Source and destination are the same memory here, and the length must still come out as 9.
    same.assign(same.c_str());
    EXPECT_STREQ(same.c_str(), "unchanged");
    EXPECT_EQ(same.cachedLength(), 9u);

    NarrowString null;
    null.append(null);
    EXPECT_TRUE(null.isNull());
}

TEST(BaseStringAppend, OtherStringLengthIsCountedAndStored)
{
    NarrowString a("left-");
    NarrowString b("right");
    a.append(b);
    EXPECT_STREQ(a.c_str(), "left-right");
    // Nobody called length() on b: the append counted it and left the result in b for later calls.
    EXPECT_EQ(b.cachedLength(), 5u);
    a.appendInteger(-42);
    EXPECT_STREQ(a.c_str(), "left-right-42");
}

TEST(BaseStringConversion, WideningAndNarrowingKeepByteValues)
{
    // 0xE9 is negative where char is signed. Widened with its sign it would become 0xFFE9 instead
    // of 0x00E9.
    const char bytes[] = {0x41, static_cast<char>(0xE9), 0};
    WideString w(bytes);
    ASSERT_EQ(w.length(), 2u);
    EXPECT_EQ(w.c_str()[0], 0x0041);
    EXPECT_EQ(w.c_str()[1], 0x00E9);
    NarrowString back(w);
    EXPECT_STREQ(back.c_str(), bytes);

    const wchar16 ff[] = {0x00FF, 0};
    NarrowString ok(ff);
    EXPECT_EQ(static_cast<unsigned char>(ok.c_str()[0]), 0xFFu);

    // 0x00FF above is the largest unit that fits in a byte, and 0x0100 is the first that does not.
    // It stands between two ordinary letters, so the failure comes in the middle of the text.
    const wchar16 too_wide[] = {'a', 0x0100, 'b', 0};
    NarrowString failed("previous");
    try {
        failed.assign(too_wide);
        FAIL() << "no exception";
    } catch (const vtl::Exception& e) {
        // The exception text consists of 16-bit units, hence the cast and the u"" literal.
        std::u16string message(reinterpret_cast<const char16_t*>(e.what()));
        EXPECT_NE(message.find(u"Unable to convert character 0x100"), std::u16string::npos);
    }
    failed.assign("still usable");  // valid after a failed assignment
    EXPECT_STREQ(failed.c_str(), "still usable");
}

TEST(BaseStringConversion, CountedNarrowingAndTheOtherWidthsString)
{
    NarrowString s;
    s.assign(W16("abcdef"), 3);
    EXPECT_STREQ(s.c_str(), "abc");
    EXPECT_EQ(s.length(), 3u);
    // A count of 0 empties a string that has a buffer but leaves a null one null, as the next
    // lines show.
    s.assign(W16("xyz"), 0);
    EXPECT_STREQ(s.c_str(), "");
    NarrowString null;
    null.assign(W16("xyz"), 0);
    EXPECT_TRUE(null.isNull());

    WideString w(W16("wide text"));
    NarrowString n;
    n.assign(w);
    EXPECT_STREQ(n.c_str(), "wide text");
    WideString nullWide;
    NarrowString fromNull(nullWide);
    EXPECT_TRUE(fromNull.isNull());
}

TEST(BaseStringSearch, FindAndFindNoCase)
{
    // In an empty string even an empty needle gives -1, while in "abcd" it is found at the start
    // position itself.
    WideString empty(W16(""));
    EXPECT_EQ(empty.find(W16("a"), 0), -1);
    EXPECT_EQ(empty.find(W16(""), 0), -1);
    WideString abcd(W16("abcd"));
    EXPECT_EQ(abcd.find(W16(""), 2), 2);
    EXPECT_EQ(abcd.find(W16("cd"), 0), 2);
    EXPECT_EQ(abcd.find(W16("cd"), 3), -1);
    EXPECT_EQ(abcd.find(nullptr, 0), -1);

    NarrowString n("abcd");
    // The start may equal the length, where an empty needle still matches; one further gives -1.
    EXPECT_EQ(n.findNoCase("", 4), 4);
    EXPECT_EQ(n.findNoCase("", 5), -1);
    NarrowString html("<HTML>");
    EXPECT_EQ(html.findNoCase("html", 0), 1);
    // The needle matches up to the end of the text and then runs past it, so this is no match.
    EXPECT_EQ(html.findNoCase("html>x", 0), -1);
}

struct ReplaceCase {
    const char* text;
    const char* needle;
    const char* replacement;
    const char* expected;
    uint32_t count;
};

class ReplaceAll : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ReplaceAll, NonOverlappingLeftToRightWithoutRescanning)
{
    const ReplaceCase& c = GetParam();
    NarrowString s(c.text);
    // Taken before the call, to see afterwards whether the text was moved to another buffer.
    const char* before = s.c_str();
    EXPECT_EQ(s.replaceAll(c.needle, c.replacement), c.count);
    EXPECT_STREQ(s.c_str() ? s.c_str() : "", c.expected);
    EXPECT_EQ(s.length(), strlen(c.expected));
    if (strlen(c.expected) <= strlen(c.text)) {
        EXPECT_EQ(s.c_str(), before);  // a shrinking replacement stays in the same buffer
    }
}

// In "aaa" the match at 0 uses up two characters, and the search goes on at 2, where one "a" is
// left: "ba" with a count of 1. In "aba" the inserted "aa" is not searched again. An empty needle
// replaces nothing, and a null replacement acts as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Table, ReplaceAll,
    ::testing::Values(ReplaceCase{"aaa", "aa", "b", "ba", 1}, ReplaceCase{"aba", "a", "aa", "aabaa", 2},
                      ReplaceCase{"", "a", "b", "", 0}, ReplaceCase{"1ab2ab", "ab", "", "12", 2},
                      ReplaceCase{"1ab2ab", "ab", nullptr, "12", 2}, ReplaceCase{"abc", "", "x", "abc", 0},
                      ReplaceCase{"abc", "zz", "x", "abc", 0}, ReplaceCase{"xx", "x", "xx", "xxxx", 2},
                      ReplaceCase{"%p% and %p%", "%p%", "a much longer replacement text",
                                  "a much longer replacement text and a much longer replacement text", 2}));

TEST(BaseStringReplace, WideAndNullStrings)
{
    WideString w(W16("(a)(b)"));
    // Each bracket grows from one unit to three, so the four replacements lengthen the text from 6
    // to 14 units.
    EXPECT_EQ(w.replaceAll(W16("("), W16("%28")), 2u);
    EXPECT_EQ(w.replaceAll(W16(")"), W16("%29")), 2u);
    EXPECT_EQ(wide(w), u"%28a%29%28b%29");
    NarrowString null;
    EXPECT_EQ(null.replaceAll("a", "b"), 0u);
    EXPECT_TRUE(null.isNull());
}

struct EraseCase {
    const char* text;
    uint32_t pos;
    uint32_t count;
    const char* expected;
};

class Erase : public ::testing::TestWithParam<EraseCase> {};

TEST_P(Erase, RemovesTheRangeOrCutsTheText)
{
    const EraseCase& c = GetParam();
    WideString w(c.text);
    w.erase(c.pos, c.count);
    EXPECT_EQ(NarrowString(w).c_str() ? std::string(NarrowString(w).c_str()) : std::string(), c.expected);
    EXPECT_EQ(w.length(), strlen(c.expected));
}

// A count that reaches past the end cuts the text at pos, and a pos beyond the end changes
// nothing. With 0xFFFFFFFF, pos + count would wrap to 1 in 32 bits, yet the result still has to be
// "ab".
INSTANTIATE_TEST_SUITE_P(Table, Erase,
                         ::testing::Values(EraseCase{"Listen 80", 0, 6, " 80"}, EraseCase{"abcdef", 2, 100, "ab"},
                                           EraseCase{"abc", 7, 1, "abc"}, EraseCase{"abcdef", 1, 0, "abcdef"},
                                           EraseCase{"abcdef", 2, 0xFFFFFFFFu, "ab"},
                                           EraseCase{"abcdef", 1, 2, "adef"}));

struct TrimCase {
    const char* text;
    const char* expected;
};

class Trim : public ::testing::TestWithParam<TrimCase> {};

TEST_P(Trim, BothSidesOfTheWhiteSpaceSet)
{
    NarrowString s(GetParam().text);
    s.trimLeft();
    s.trimRight();
    EXPECT_STREQ(s.c_str(), GetParam().expected);
    EXPECT_EQ(s.length(), strlen(GetParam().expected));
}

// Byte 0xA0 counts as white space, inner spaces are kept, and a text of spaces becomes empty, not
// null. The literal is split because the escape \xA0 would otherwise take the digits 80 as part of
// itself.
INSTANTIATE_TEST_SUITE_P(Table, Trim,
                         ::testing::Values(TrimCase{" \t80\r\n", "80"}, TrimCase{"     ", ""},
                                           TrimCase{"\xA0"
                                                    "80\xA0",
                                                    "80"},
                                           TrimCase{"80", "80"}, TrimCase{"a b", "a b"}));

TEST(BaseStringTrim, LeavesNullAloneAndKeepsAnUncountedLength)
{
    NarrowString null;
    null.trimLeft();
    null.trimRight();
    EXPECT_TRUE(null.isNull());
    NarrowString s("  ab");
    s.trimLeft();  // the length was counted at assignment and drops by two
    EXPECT_EQ(s.cachedLength(), 2u);
}

TEST(TextFunctions, FormatInteger)
{
    // The longest result, "-2147483648", has 11 characters and needs one more for the terminator.
    // INT32_MIN also has no positive counterpart in 32 bits, so its sign cannot simply be turned
    // round.
    char out[12];
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0"}, {-7, "-7"}, {INT32_MAX, "2147483647"}, {INT32_MIN, "-2147483648"}, {1000, "1000"}};
    for (const auto& c : cases) {
        vtl::formatInteger(c.first, out);
        EXPECT_STREQ(out, c.second) << c.first;
    }
}

TEST(TextFunctions, CompareNoCaseNullRulesAndFolding)
{
    EXPECT_EQ(vtl::compareNoCase(nullptr, nullptr), 0);
    // Null sorts before every text, even the empty one, and equals only null.
    EXPECT_EQ(vtl::compareNoCase(nullptr, ""), -1);
    EXPECT_EQ(vtl::compareNoCase("", nullptr), 1);
    EXPECT_EQ(vtl::compareNoCase("ABC", "abc"), 0);
    EXPECT_NE(vtl::compareNoCase("\xC9", "\xE9"), 0);  // bytes above 0x7F are never folded
    EXPECT_LT(vtl::compareNoCase("abc", "abd"), 0);
    EXPECT_GT(vtl::compareNoCase("abcd", "abc"), 0);
    EXPECT_LT(vtl::compareNoCase("\xE9", "a"), 0);  // compared as signed bytes
    EXPECT_FALSE(vtl::equalsNoCase(nullptr, ""));
    EXPECT_TRUE(vtl::equalsNoCase(nullptr, nullptr));

    EXPECT_EQ(vtl::compareNoCaseN("abc", "xyz", 0), 0);
    // The null rule comes before the count, so zero characters compare equal only when both texts
    // are there.
    EXPECT_EQ(vtl::compareNoCaseN(nullptr, "xyz", 0), -1);
    EXPECT_TRUE(vtl::equalsNoCaseN("ABCdef", "abcxyz", 3));
    EXPECT_FALSE(vtl::equalsNoCaseN("ABCdef", "abcxyz", 4));
    EXPECT_TRUE(vtl::equalsNoCaseN("/Corvane/Service/x", "/corvane/service/", 17));
    // The text ends after 8 of the 17 characters, and its terminator differs from the slash, so a
    // shorter text never passes as having the prefix.
    EXPECT_FALSE(vtl::equalsNoCaseN("/corvane", "/corvane/service/", 17));
}

TEST(TextFunctions, SearchText)
{
    const char* text = "aab";
    EXPECT_EQ(vtl::searchText(text, ""), text);
    EXPECT_EQ(vtl::searchText("", "a"), nullptr);
    // The attempt at 0 fails on the second character, and the search starts again at 1, inside the
    // part already compared.
    EXPECT_EQ(vtl::searchText(text, "ab"), text + 1);
    EXPECT_EQ(vtl::searchText(text, "abc"), nullptr);
    // A null text or needle gives null, whereas an empty needle matches at the start.
    EXPECT_EQ(vtl::searchText(nullptr, "a"), nullptr);
    EXPECT_EQ(vtl::searchText(text, nullptr), nullptr);
    const char* xml = "<?XML version";
    EXPECT_EQ(vtl::searchTextNoCase(xml, "xml"), xml + 2);
    EXPECT_EQ(vtl::searchTextNoCase("\xC9t", "\xE9"), nullptr);  // 0xC9 is not a capital of 0xE9
    EXPECT_EQ(vtl::safeLength(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(vtl::safeLength("four"), 4u);
}
