/*
 * Checks the in-place repair of UTF-8 text, first against a table of sequences, then with one bad
 * byte or one valid pair moved through runs of ASCII. Both tests go through a helper that repairs
 * a copy, so the input stays available for comparison.
 */
#include <gtest/gtest.h>

#include <string>

#include "ValidUtf8.h"

namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

std::string repaired(std::string text)
{
    service_valid_utf8(text);
    return text;
}

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

TEST(ValidUtf8, KeepsWellFormedTextAndReplacesEveryBadSequence)
{
    // The number of replacements matters: a cut, overlong or out-of-range sequence such as E0 80
    // AF gives one, but C0 and F5 can start no character, so they and the byte after them are
    // replaced separately.
    const Case cases[] = {
        {"empty", "", ""},
        {"ASCII", "plain text, 0123456789", "plain text, 0123456789"},
        {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"stray continuation byte", "a\x80z", "a" + kReplacement + "z"},
        {"overlong slash", "\xC0\xAF", kReplacement + kReplacement},
        {"overlong three bytes", "\xE0\x80\xAF", kReplacement},
        {"surrogate", "\xED\xA0\x80", kReplacement},
        {"above U+10FFFF", "\xF4\x90\x80\x80", kReplacement},
        {"F5 lead", "\xF5\x80", kReplacement + kReplacement},
        {"cut at the end", "ab\xE2\x82", "ab" + kReplacement},
        {"cut by ASCII", "\xE2\x82z", kReplacement + "z"},
        {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(repaired(c.in), c.out) << c.what;
}

// The ASCII runs are scanned eight bytes at a time: a bad byte at any place in or after a run, and
// runs between bad bytes, must come out right.
TEST(ValidUtf8, BadByteAtEveryPlaceAroundTheWordScan)
{
    // Lengths up to 24 cover three full words and every remainder.
    for (size_t length = 0; length <= 24; ++length) {
        for (size_t at = 0; at < length; ++at) {
            std::string text(length, 'x');
            text[at] = '\xFF';
            std::string expected = std::string(at, 'x') + kReplacement + std::string(length - at - 1, 'x');
            EXPECT_EQ(repaired(text), expected) << "length " << length << ", bad byte at " << at;
            // A valid pair must survive everywhere, also across a word boundary, as at 7, where it
            // fills bytes 7 and 8.
            text[at] = '\xC3';
            text.insert(at + 1, 1, '\xA9');
            EXPECT_EQ(repaired(text), text) << "length " << length << ", valid pair at " << at;
        }
    }
}

}  // namespace
