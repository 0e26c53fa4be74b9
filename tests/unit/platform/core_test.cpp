// The core library: message formatting, recording on stderr and in the mirror log, the text
// utilities and the named mutex across processes.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <climits>
#include <regex>
#include <thread>
#include <vector>

#include "helpers.h"
#include "platform/testing.h"
#include "platform/vtlCore.h"
#include "text/BaseString.h"

using helpers::u16;
using helpers::w;

namespace {

// One recorded line: "[Tue Dec 22 03:31:09.123456 2026] [vtl:LEVEL] [pid P:tid T] text".
const std::regex kLine(
    R"(^\[\w{3} \w{3} \d{2} \d{2}:\d{2}:\d{2}\.\d{6} \d{4}\] \[vtl:(\w+)\] \[pid (\d+):tid (\d+)\] (.*)$)");

// Matches the whole line against kLine and hands back group 4, the text; the level, group 1, goes
// out only when asked for. A line of another shape comes back wrapped in a marker, so the caller's
// comparison fails and shows the offending line.
std::string textOf(const std::string& line, std::string* level = nullptr)
{
    std::smatch match;
    if (!std::regex_match(line, match, kLine))
        return "<not a log line: " + line + ">";
    if (level)
        *level = match[1];
    return match[4];
}

}  // namespace

TEST(ExceptionFormat, RendersEachConversion)
{
    // Each row pairs a finished exception with the text expected from it. 4000000000u lies above
    // INT_MAX, so a %u read as signed would print a negative number; -42 through %05d gives -0042
    // because the sign counts towards the width of five.
    struct Case {
        vtl::Exception made;
        std::u16string expected;
    } cases[] = {
        {vtl::Exception(W16("%ls: %s %i %d %u %x %X %%"), W16("ctx"), "narrow", -5, 42, 4000000000u, 0xBEEFu, 0xABu),
         u"ctx: narrow -5 42 4000000000 beef AB %"},
        {vtl::Exception(W16("%d %i"), INT_MIN, INT_MAX), u"-2147483648 2147483647"},
        {vtl::Exception(W16("[%5d|%-5d|%05d|%04x|%3ls|%-3s]"), 42, 42, -42, 0xAu, W16("a"), "b"),
         u"[   42|42   |-0042|000a|  a|b  ]"},
        {vtl::Exception(W16("%ls %s"), static_cast<const wchar16*>(nullptr), static_cast<const char*>(nullptr)),
         u"(null) (null)"},
        {vtl::Exception(W16("%ld %lu %lx"), -7L, 7UL, 255UL), u"-7 7 ff"},
        // Not a conversion of ours: left as written, no argument taken; a lone '%' at the end stays.
        {vtl::Exception(W16("%q %d %"), 3), u"%q 3 %"},
        // Narrow bytes widen to their unit value; wide units pass whole.
        {vtl::Exception(W16("%s|%ls"), "\xC3\xA9", W16("\u263A")), u"\u00C3\u00A9|\u263A"},
        {vtl::Exception(nullptr), u""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(u16(c.made.what()), c.expected);
}

TEST(ExceptionFormat, LinesCopiesAndPassOn)
{
    vtl::Exception e(W16("first %i"), 1);
    // The count covers appended messages, not the one given at construction: 0 here, 2 after the
    // two appends, although what() then has three lines.
    EXPECT_EQ(e.contextLines(), 0);
    e.appendMessage(W16("%ls: Ventrel exception caught"), W16("gsoap_handler"));
    e.appendMessage(W16("third"));
    EXPECT_EQ(e.contextLines(), 2);
    EXPECT_EQ(u16(e.what()), u"first 1\ngsoap_handler: Ventrel exception caught\nthird");
    EXPECT_EQ(e.passOn(), 1);
    // The copy takes over the pass-on count along with the text, so its first passOn() answers 2.
    // From here the two are independent: the next append raises the copy to 3 lines and leaves e
    // at 2.
    vtl::Exception copy(e);
    EXPECT_EQ(copy.passOn(), 2);
    EXPECT_EQ(u16(copy.what()), u16(e.what()));
    copy.appendMessage(W16("only in the copy"));
    EXPECT_EQ(e.contextLines(), 2);
    vtl::Exception assigned(W16("x"));
    // Assignment replaces the text and the count alike: "x" is gone and the three lines of the
    // copy take its place.
    assigned = copy;
    EXPECT_EQ(assigned.contextLines(), 3);
    assigned = assigned;  // self-assignment keeps the text
    EXPECT_EQ(u16(assigned.what()), u16(copy.what()));
}

TEST(ExceptionFormat, MemoryExceptionIsAnExceptionWithItsSizes)
{
    try {
        // Caught as the base class and by reference: a catch by value would slice off the derived
        // part, and the cast below would yield null.
        throw vtl::MemoryException(100, 2);
    } catch (vtl::Exception& e) {
        EXPECT_EQ(u16(e.what()), u"Out of memory: 100 units of 2 bytes");
        auto* memory = dynamic_cast<vtl::MemoryException*>(&e);
        ASSERT_NE(memory, nullptr);
        EXPECT_EQ(memory->units(), 100u);
        EXPECT_EQ(memory->bytesPerUnit(), 2u);
    }
}

class Recording : public ::testing::Test {
protected:
    // The trace and mirror switches are set through static calls and so outlive a test. Resetting
    // on both sides keeps one test's switch out of the next, even when an assertion ended the test
    // early.
    void SetUp() override { platform_testing::resetVtlCore(); }
    void TearDown() override
    {
        platform_testing::resetVtlCore();
        vtl::Exception::SetTrace(false);
    }
};

TEST_F(Recording, ClearRecordsTheWholeMessageOnceAsOneLine)
{
    // Opened before the inner block, and read after it, so a line written by the destructor of e
    // or copy would show up in the count of one as well.
    helpers::StderrCapture capture;
    {
        vtl::Exception e(W16("Unable to load %s"), "lib.so");
        e.appendMessage(W16("%ls: Ventrel exception caught"), W16("gsoap_handler"));
        e.clear();
        e.clear();  // recorded once per object
        EXPECT_TRUE(e.recorded());
        vtl::Exception copy(e);
        copy.clear();  // a copy of a recorded message is recorded already
    }
    auto lines = helpers::lines(capture.text());
    // The size is asserted, not merely expected, because lines[0] below must exist.
    ASSERT_EQ(lines.size(), 1u);
    std::string level;
    // The newline that joins the messages in what() is written as " | ", which keeps a message
    // with context on one log line.
    EXPECT_EQ(textOf(lines[0], &level), "Unable to load lib.so | gsoap_handler: Ventrel exception caught");
    EXPECT_EQ(level, "error");
    EXPECT_NE(lines[0].find("[pid " + std::to_string(getpid()) + ":"), std::string::npos);
}

TEST_F(Recording, ControlCharactersAndHighUnitsCannotBreakTheLine)
{
    helpers::StderrCapture capture;
    // Mixes the kinds of unit a log line has to cope with: a carriage return, a tab and the bytes
    // 01, 7F and E9 come out as \x escapes, while U+263A is written as UTF-8. U+1F600 is a pair of
    // 16-bit units and must come out as one four-byte sequence, F0 9F 98 80.
    vtl::Exception e(W16("a\rb\tc%sd|%ls"), "\x01\x7F\xE9", W16("\u263A\U0001F600"));
    e.clear();
    auto lines = helpers::lines(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(textOf(lines[0]), "a\\x0db\\x09c\\x01\\x7f\\xe9d|\xE2\x98\xBA\xF0\x9F\x98\x80");
}

TEST_F(Recording, WarnAlwaysTraceOnlyWhileOn)
{
    helpers::TempHome home;
    helpers::StderrCapture capture;
    // Of the four calls that follow, two leave a line: the warning, which does not depend on the
    // trace switch, and the trace made between SetTrace(true) and SetTrace(false).
    vtl::Exception::warn(W16("warned %i"), 1);
    vtl::Exception::trace(W16("not shown"));
    vtl::Exception::SetTrace(true);
    vtl::Exception::trace(W16("traced %ls"), W16("x"));
    vtl::Exception::SetTrace(false);
    vtl::Exception::trace(W16("not shown either"));
    auto lines = helpers::lines(capture.text());
    ASSERT_EQ(lines.size(), 2u);
    std::string level;
    EXPECT_EQ(textOf(lines[0], &level), "warned 1");
    EXPECT_EQ(level, "warn");
    EXPECT_EQ(textOf(lines[1], &level), "traced x");
    EXPECT_EQ(level, "trace");
}

TEST_F(Recording, TraceSwitchComesFromTheSettings)
{
    // The rule is not "any number but zero": "1" and "yes" switch tracing on, while "0", the empty
    // value and "2" leave it off.
    struct Case {
        const char* value;
        bool on;
    } cases[] = {{"1", true}, {"0", false}, {"", false}, {"yes", true}, {"2", false}};
    for (const Case& c : cases) {
        // Built anew in each round, so that every value is met with its own settings and its own
        // capture. SetTrace is not called here; the setting alone decides.
        helpers::TempHome home(helpers::Settings{{"COR_TRACE", c.value}});
        helpers::StderrCapture capture;
        vtl::Exception::trace(W16("probe"));
        EXPECT_EQ(helpers::lines(capture.text()).size(), c.on ? 1u : 0u) << "COR_TRACE=" << c.value;
    }
}

TEST_F(Recording, MirrorLogGetsEveryLineOnlyWhileOn)
{
    helpers::TempHome home;
    std::string path = home.path() + "/CorvaneError.txt";
    EXPECT_EQ(vtl::Exception::MirrorErrorLogPath(), path);
    helpers::StderrCapture capture;
    vtl::Exception::warn(W16("before"));
    // While the switch is off the file is not even created, so an existing file shows that
    // mirroring was on at some time.
    EXPECT_FALSE(helpers::exists(path));
    vtl::Exception::SetMirrorErrorLog(true);
    EXPECT_TRUE(vtl::Exception::GetMirrorErrorLog());
    vtl::Exception::warn(W16("mirrored"));
    // A temporary recorded through clear(), to show that the mirror takes recorded exceptions as
    // well as warnings.
    vtl::Exception(W16("also mirrored")).clear();
    vtl::Exception::SetMirrorErrorLog(false);
    vtl::Exception::warn(W16("after"));
    auto mirrored = helpers::lines(helpers::readFile(path));
    ASSERT_EQ(mirrored.size(), 2u);
    EXPECT_EQ(textOf(mirrored[0]), "mirrored");
    EXPECT_EQ(textOf(mirrored[1]), "also mirrored");
    // The four are "before", "mirrored", "also mirrored" and "after"; the mirror adds a second
    // copy and takes nothing away from stderr.
    EXPECT_EQ(helpers::lines(capture.text()).size(), 4u);  // stderr has them all
}

TEST_F(Recording, MirrorLogPathFromTheSetting)
{
    helpers::TempHome home;
    std::string path = home.path() + "/logs-elsewhere.txt";
    // Written after the home exists because the value contains the home's own path.
    home.write({{"COR_MIRROR_LOG", path}});
    EXPECT_EQ(vtl::Exception::MirrorErrorLogPath(), path);
    vtl::Exception::SetMirrorErrorLog(true);
    helpers::StderrCapture capture;
    vtl::Exception::warn(W16("here"));
    // at(0) throws when the file holds no line, which fails the test where an unchecked index
    // would be undefined behaviour.
    EXPECT_EQ(textOf(helpers::lines(helpers::readFile(path)).at(0)), "here");
}

// A shared word makes one switch of every process that maps it (a web server's children): a child
// started before the parent switched on sees it on and mirrors; its switching off reaches the parent.
TEST_F(Recording, SharedSwitchIsOneAcrossProcesses)
{
    helpers::TempHome home;
    std::string path = home.path() + "/CorvaneError.txt";
    vtl::Exception::MirrorErrorLogPath();  // read before the fork, as in a server's parent
    // MAP_SHARED keeps this page common to parent and child after the fork; a private page would
    // give each its own copy. Anonymous memory starts zeroed, so the switch starts off.
    void* page = mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    // Must come before the fork, so that the child inherits both the mapping and the switch's
    // attachment to it.
    vtl::Exception::ShareMirrorErrorLog(static_cast<int*>(page));
    // The pipe fixes the order: the child blocks in read until the parent has switched mirroring
    // on and written a byte. Without it the child could look at the word too early.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t child = fork();
    if (child == 0) {
        char byte;
        bool ok = read(go[0], &byte, 1) == 1 && vtl::Exception::GetMirrorErrorLog();
        vtl::Exception::warn(W16("from the child"));
        vtl::Exception::SetMirrorErrorLog(false);
        // _exit leaves without running the test framework's or the parent's cleanup a second time
        // in the child. The status carries the child's finding, since an expectation failing there
        // would not be counted by the parent.
        _exit(ok ? 0 : 1);
    }
    helpers::StderrCapture capture;
    vtl::Exception::SetMirrorErrorLog(true);
    ASSERT_EQ(write(go[1], "x", 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not see the switch on";
    // The child switched the shared word off before it ended, and waitpid has returned, so the
    // parent must now read it as off.
    EXPECT_FALSE(vtl::Exception::GetMirrorErrorLog());
    auto mirrored = helpers::lines(helpers::readFile(path));
    ASSERT_EQ(mirrored.size(), 1u);
    EXPECT_EQ(textOf(mirrored[0]), "from the child");
    // The pid in the line shows that the child itself wrote to the mirror, not the parent on its
    // behalf.
    EXPECT_NE(mirrored[0].find("[pid " + std::to_string(child) + ":"), std::string::npos);

    // Back to the process's own switch: the word no longer follows it.
    vtl::Exception::ShareMirrorErrorLog(nullptr);
    // The parent's own switch goes on while the page keeps the 0 the child left there, which shows
    // that the two are separate again.
    vtl::Exception::SetMirrorErrorLog(true);
    EXPECT_EQ(*static_cast<int*>(page), 0);
    close(go[0]);
    close(go[1]);
    // The page may go only after the switch has been detached from it; otherwise the reset in
    // TearDown could touch unmapped memory.
    munmap(page, sizeof(int));
}

// Lines from many threads of several processes, all at once: each one whole, none lost.
TEST_F(Recording, ConcurrentLinesStayWhole)
{
    const int kProcesses = 3, kThreads = 8, kLines = 200;
    // Set up before the forks so that the children's lines end in the same capture as the
    // parent's.
    helpers::StderrCapture capture;
    auto burst = [&](int process) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([=] {
                for (int i = 0; i < kLines; ++i)
                    vtl::Exception::warn(W16("p%i t%i line %i %ls"), process, t, i,
                                         W16("a long enough tail to make interleaving visible ......................"));
            });
        for (auto& thread : threads)
            thread.join();
    };
    std::vector<pid_t> children;
    // Starts at 1 because the parent itself is process 0. The children are forked before the
    // parent starts its threads: fork copies only the calling thread, and a lock held by another
    // at that moment would stay locked in the child.
    for (int p = 1; p < kProcesses; ++p) {
        pid_t child = fork();
        if (child == 0) {
            burst(p);
            _exit(0);
        }
        children.push_back(child);
    }
    burst(0);
    // All children must have ended before the capture is read, or their last lines could be
    // missing from the count.
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    auto lines = helpers::lines(capture.text());
    // 3 processes x 8 threads x 200 lines = 4800. Fewer means lines were lost or run together,
    // more means some were split.
    EXPECT_EQ(lines.size(), static_cast<size_t>(kProcesses * kThreads * kLines));
    const std::regex text(R"(p\d t\d+ line \d+ a long enough tail to make interleaving visible \.+)");
    // ASSERT stops at the first damaged line, so one fault does not print thousands of failures.
    for (const auto& line : lines)
        ASSERT_TRUE(std::regex_match(textOf(line), text)) << line;
}

// --- UTF-8 ---------------------------------------------------------------------------------------

struct Utf8Case {
    const char* name;
    const char* bytes;
    std::u16string units;  // empty: must throw
};

class Utf8Decoding : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Decoding, StrictDecoding)
{
    const Utf8Case& c = GetParam();
    vtl::WideString out(W16("untouched"));
    // Empty units mean failure only when there are bytes to decode; the row with empty bytes is a
    // valid input with an empty result and takes the other branch.
    if (c.units.empty() && *c.bytes != '\0') {
        EXPECT_THROW(vtl::util::ConvertUTF8toString(out, c.bytes), vtl::Exception);
        EXPECT_EQ(u16(out.c_str()), u"untouched");  // a failed decoding leaves the target alone
    } else {
        vtl::util::ConvertUTF8toString(out, c.bytes);
        EXPECT_EQ(u16(out.c_str()), c.units);
    }
}

// The valid rows sit on the limits of each length: C2 80 is U+0080 and DF BF is U+07FF, the first
// and last two-byte characters, and F4 8F BF BF is U+10FFFF, the highest of all. The failing rows
// lie just outside: C0 AF would yield 2F, a slash, in an overlong form, and F4 90 80 80 would be
// 110000 hex.
INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Decoding,
    ::testing::Values(Utf8Case{"empty", "", u""}, Utf8Case{"ascii", "Calculator", u"Calculator"},
                      Utf8Case{"two_bytes", "\xC2\x80\xDF\xBF", u"\u0080\u07FF"},
                      Utf8Case{"three_bytes", "\xE0\xA0\x80\xE2\x82\xAC\xEF\xBF\xBF", u"\u0800\u20AC\uFFFF"},
                      Utf8Case{"four_bytes_pairs", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", u"\U00010000\U0010FFFF"},
                      Utf8Case{"mixed", "a\xC3\xA9z", u"a\u00E9z"}, Utf8Case{"stray_continuation", "a\x80", u""},
                      Utf8Case{"overlong_c0", "\xC0\xAF", u""}, Utf8Case{"overlong_c1", "\xC1\xBF", u""},
                      Utf8Case{"overlong_three", "\xE0\x80\xAF", u""},
                      Utf8Case{"overlong_four", "\xF0\x8F\xBF\xBF", u""},
                      Utf8Case{"surrogate_high", "\xED\xA0\x80", u""}, Utf8Case{"surrogate_low", "\xED\xBF\xBF", u""},
                      Utf8Case{"above_10ffff", "\xF4\x90\x80\x80", u""}, Utf8Case{"lead_f5", "\xF5\x80\x80\x80", u""},
                      Utf8Case{"lead_ff", "\xFF", u""}, Utf8Case{"truncated_at_end", "ab\xE2\x82", u""},
                      Utf8Case{"truncated_before_ascii", "\xE2\x82z", u""},
                      Utf8Case{"truncated_four", "\xF0\x9F\x98", u""}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

// --- URL texts -----------------------------------------------------------------------------------

TEST(UrlEncode, Table)
{
    // The same text A%281%29 appears with both flags: with allowPercent it passes unchanged,
    // without it each '%' turns into %25 and gives A%25281%2529. Other characters go out as the
    // escaped bytes of their UTF-8 form, so U+00E9 becomes %C3%A9; a lone surrogate is replaced by
    // U+FFFD, EF BF BD.
    struct Case {
        std::u16string text;
        bool allowPercent;
        std::u16string expected;
    } cases[] = {
        {u"Calculator", true, u"Calculator"},
        {u"-._~AZaz09", false, u"-._~AZaz09"},
        {u"A(1)", false, u"A%281%29"},
        {u"A%281%29", true, u"A%281%29"},  // the service name's own escapes survive
        {u"A%281%29", false, u"A%25281%2529"},
        {u"a b/c?d&e=f#", true, u"a%20b%2Fc%3Fd%26e%3Df%23"},
        {u"\u00E9\u20AC", true, u"%C3%A9%E2%82%AC"},
        {u"\U0001F600", true, u"%F0%9F%98%80"},
        {u"x\xD800y", true, u"x%EF%BF%BDy"},  // a lone surrogate
        {u"\"'<>\\", true, u"%22%27%3C%3E%5C"},
    };
    for (const auto& c : cases) {
        vtl::WideString text(w(c.text));
        EXPECT_EQ(u16(vtl::util::urlEncode(text, c.allowPercent).c_str()), c.expected) << helpers::bytesOf(c.expected);
    }
    // A string that was never given a text must encode like an empty one.
    vtl::WideString null_string;
    EXPECT_EQ(u16(vtl::util::urlEncode(null_string, true).c_str()), u"");
}

TEST(UrlDecode, Table)
{
    // A '%' without two hex digits after it stays as written and the scan goes on with the next
    // character: in "%%41" the first '%' is kept and the second starts %41, giving "%A". A '+'
    // stays a plus, so this is not form decoding.
    struct Case {
        const char* text;
        std::string expected;
    } cases[] = {
        {"A", "A"},
        {"x%20y", "x y"},
        {"%c3%a9%C3%A9", "\xC3\xA9\xC3\xA9"},
        {"%zz%4", "%zz%4"},
        {"100%", "100%"},
        {"%%41", "%A"},
        {"%00tail", "%00tail"},  // no NUL in a zero-terminated result
        {"a+b", "a+b"},
        {"%3B%7C%24%28%29%60", ";|$()`"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(std::string(vtl::util::urlDecode(c.text).c_str()), c.expected) << c.text;
    EXPECT_EQ(std::string(vtl::util::urlDecode(nullptr).c_str()), "");
}

TEST(StringToInteger, Table)
{
    // stop counts units from the start of the text, skipped space and sign included: "  -17x"
    // stops at 2 + 3 = 5. Without any digit the end goes back to 0, even after a sign. Too large a
    // number is clamped to INT_MAX or INT_MIN, yet its digits are still consumed, so 2147483648
    // stops at 10.
    struct Case {
        std::u16string text;
        bool skipSpace;
        int value;
        size_t stop;  // where end points
    } cases[] = {
        {u"42", true, 42, 2},
        {u"  -17x", true, -17, 5},
        {u"+5", true, 5, 2},
        {u"", true, 0, 0},
        {u"abc", true, 0, 0},
        {u"-", true, 0, 0},
        {u" 7", false, 0, 0},
        {u"\t\n 8", true, 8, 4},
        {u"2147483647", true, INT_MAX, 10},
        {u"2147483648", true, INT_MAX, 10},
        {u"-2147483648", true, INT_MIN, 11},
        {u"-99999999999999999999", true, INT_MIN, 21},
        {u"0999", true, 999, 4},
        {u"1.5", true, 1, 1},
    };
    for (const auto& c : cases) {
        const wchar16* end = nullptr;
        EXPECT_EQ(vtl::util::stringToInteger(w(c.text), &end, c.skipSpace), c.value) << helpers::bytesOf(c.text);
        // The subtraction relies on w giving the same pointer for the same text as in the call
        // above; pointers into different arrays may not be subtracted.
        EXPECT_EQ(static_cast<size_t>(end - w(c.text)), c.stop) << helpers::bytesOf(c.text);
        EXPECT_EQ(vtl::util::stringToInteger(w(c.text), nullptr, c.skipSpace), c.value);
    }
    EXPECT_EQ(vtl::util::stringToInteger(nullptr, nullptr, true), 0);
}

// --- AutoMutex -----------------------------------------------------------------------------------

namespace {

// A forked process that takes the named lock, reports it on a pipe, then waits to be killed.
pid_t holdInChild(const wchar16* name)
{
    // Returns the pid only once the lock is really held, and -1 on failure. The caller has to kill
    // the child and wait for it.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        vtl::AutoMutex mutex(name);
        // Taken before the byte is written: the parent treats that byte as proof that the lock is
        // held.
        mutex.lock();
        char yes = 'y';
        if (write(ready[1], &yes, 1) != 1)
            _exit(3);
        // pause returns after a handled signal, hence the loop. The child does not leave this
        // scope, so the mutex's destructor does not run.
        for (;;)
            pause();
    }
    // With the parent's write end closed, read returns 0 if the child dies before reporting. Left
    // open, the parent would wait forever on its own pipe.
    close(ready[1]);
    char got = 0;
    if (read(ready[0], &got, 1) != 1)
        got = 0;
    close(ready[0]);
    return got == 'y' ? child : -1;
}

// In a forked process: 1 when it could take the lock, 0 when not.
int otherProcessCanTake(const wchar16* name)
{
    // The probe runs in a separate process with its own AutoMutex. It leaves through _exit, which
    // skips the destructor and so does not remove the lock file under the caller; a lock it took
    // ends with the process.
    pid_t child = fork();
    if (child == 0) {
        vtl::AutoMutex mutex(name);
        _exit(mutex.tryLock() ? 1 : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(AutoMutex, HeldAcrossProcessesAndReleasedWhenTheHolderDies)
{
    helpers::TempHome home;
    pid_t holder = holdInChild(W16("CorvaneClient-1"));
    // Also guards the kill below: holdInChild answers -1 on failure, and kill with pid -1 would
    // signal every process the user may signal.
    ASSERT_GT(holder, 0);
    vtl::AutoMutex mine(W16("CorvaneClient-1"));
    EXPECT_FALSE(mine.tryLock());
    kill(holder, SIGKILL);  // no unlock, no destructor: the system lets go
    // Waits until the holder is really gone; SIGKILL is delivered asynchronously, and tryLock
    // could otherwise still meet the old lock.
    waitpid(holder, nullptr, 0);
    EXPECT_TRUE(mine.tryLock());
    EXPECT_EQ(otherProcessCanTake(W16("CorvaneClient-1")), 0);
    mine.unlock();
    EXPECT_EQ(otherProcessCanTake(W16("CorvaneClient-1")), 1);
    EXPECT_EQ(otherProcessCanTake(W16("CorvaneClient-2")), 1);  // another name, another lock
}

TEST(AutoMutex, LockWaitsForTheHolder)
{
    helpers::TempHome home;
    pid_t holder = holdInChild(W16("waited"));
    ASSERT_GT(holder, 0);
    // Ends the holder from a second thread because this one will be blocked in lock() by then.
    std::thread release([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(holder, SIGTERM);
    });
    auto start = std::chrono::steady_clock::now();
    vtl::AutoMutex mutex(W16("waited"));
    mutex.lock();
    auto waited = std::chrono::steady_clock::now() - start;
    release.join();
    waitpid(holder, nullptr, 0);
    // The holder lives about 300 ms; the bound of 250 allows for the release thread having begun
    // its sleep shortly before the clock was read.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_EQ(otherProcessCanTake(W16("waited")), 0);
}

TEST(AutoMutex, NamesBecomeFilesInTheRunFolder)
{
    helpers::TempHome home;
    const std::string run = home.path() + "/run/";
    EXPECT_FALSE(helpers::exists(run));  // made when missing
    vtl::AutoMutex plain(W16("CorvaneClient-42"));
    EXPECT_EQ(std::string(plain.path()), run + "CorvaneClient-42.lock");
    vtl::AutoMutex climbing(W16("../../etc/x"));
    vtl::AutoMutex similar(W16("__.._etc_x"));
    std::string climbed = climbing.path();
    // rfind with position 0 is a prefix test. Together with the next check, no further slash after
    // the prefix, it shows that the name cannot climb out of the run folder.
    EXPECT_EQ(climbed.rfind(run, 0), 0u);
    EXPECT_EQ(climbed.find('/', run.size()), std::string::npos) << climbed;
    // Two names that look alike once awkward characters are replaced still need different files,
    // or unrelated users would block each other.
    EXPECT_NE(climbed, std::string(similar.path()));
    vtl::AutoMutex empty(W16(""));
    EXPECT_EQ(std::string(empty.path()).rfind(run + "unnamed-", 0), 0u);
    // A name of 5000 units would exceed what file systems usually accept, so the path must stay
    // within 120 characters of the folder's length.
    std::u16string long_name(5000, u'n');
    vtl::AutoMutex longer(w(long_name));
    EXPECT_LT(std::string(longer.path()).size(), run.size() + 120);
    ASSERT_TRUE(climbing.tryLock());
    EXPECT_TRUE(similar.tryLock());  // a different file, so a different lock
}

TEST(AutoMutex, DestroyingRemovesTheLockFileAndLaterHoldersStillExclude)
{
    helpers::TempHome home;
    std::string path;
    {
        vtl::AutoMutex first(W16("shared"));
        first.lock();
        // Copied into a string, because the mutex that supplies the path is destroyed at the end
        // of this block.
        path = first.path();
        EXPECT_TRUE(helpers::exists(path));
        first.unlock();
    }
    EXPECT_FALSE(helpers::exists(path));
    // A waiter that opened the old file before it was removed ends up on the new one.
    vtl::AutoMutex waiter(W16("shared"));
    // Declared outside the block, since the thread must outlive the holder and is joined after the
    // holder has been destroyed.
    std::thread wait;
    {
        vtl::AutoMutex holder(W16("shared"));
        holder.lock();
        wait = std::thread([&] { waiter.lock(); });
        // Gives the thread time to block in lock(); a call that came later would find no holder to
        // wait for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }  // destroyed while held: the file goes, and the waiter moves to a new one
    wait.join();
    EXPECT_TRUE(helpers::exists(path));
    // A waiter left with a lock on the removed file would not stop a newcomer, who would create a
    // new file under the same name and lock that. The 0 shows that both meet on the same file.
    EXPECT_EQ(otherProcessCanTake(W16("shared")), 0);
    waiter.unlock();
    EXPECT_EQ(otherProcessCanTake(W16("shared")), 1);
}

TEST(AutoMutex, InjectedUnlockFaultsThrowOnceAndKeepTheLock)
{
    helpers::TempHome home;
    vtl::AutoMutex mutex(W16("faulty"));
    mutex.lock();
    // Each fault is armed for one unlock, so it has to be set again before each attempt.
    platform_testing::failNextUnlock(platform_testing::Fault::VentrelException);
    EXPECT_THROW(mutex.unlock(), vtl::Exception);
    // After a failed unlock the lock is still held, so the caller can try again; the last unlock
    // below, with no fault armed, succeeds.
    EXPECT_EQ(otherProcessCanTake(W16("faulty")), 0);
    platform_testing::failNextUnlock(platform_testing::Fault::BadAlloc);
    EXPECT_THROW(mutex.unlock(), std::bad_alloc);
    platform_testing::failNextUnlock(platform_testing::Fault::Other);
    EXPECT_THROW(mutex.unlock(), std::runtime_error);
    mutex.unlock();
    EXPECT_EQ(otherProcessCanTake(W16("faulty")), 1);
}

TEST(AutoMutex, UnopenableLockFolderThrows)
{
    helpers::TempHome home;
    helpers::writeFile(home.path() + "/run", "a file where the folder should be");
    // The constructor itself throws, before any lock() call, so no object comes into being and no
    // destructor runs for it.
    EXPECT_THROW(vtl::AutoMutex(W16("x")), vtl::Exception);
}
