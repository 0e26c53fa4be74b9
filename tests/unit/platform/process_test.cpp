// Processes: the processor limit (in forked children, so the test process keeps its CPUs), the
// daemon started with one literal argument and stopped again, and the component database.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "helpers.h"
#include "platform/vcbase.h"
#include "platform/vccore.h"
#include "platform/vtl.h"

using helpers::u16;
using helpers::w;

namespace {

// A tid of 0 asks about the calling thread, not the whole process, so a thread whose mask is in
// question has to call this itself. The -1 of a failed query can't match an expected count, since
// those are all at least 1.
int allowedCount(pid_t tid = 0)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(tid, sizeof set, &set) != 0)
        return -1;
    return CPU_COUNT(&set);
}

// Runs body in a forked child; its exit status comes back (-1 when it did not exit).
template <typename Body>
int inChild(Body body)
{
    pid_t child = fork();
    // _exit skips the exit handlers and the stdio buffers copied from the parent, so the child
    // does not print pending test output a second time.
    if (child == 0)
        _exit(body());
    int status = 0;
    waitpid(child, &status, 0);
    // A gtest failure recorded in the child would be lost with it, so bodies report through their
    // exit status: 0 for success, small codes such as 10 or 11 to tell which check failed.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Signal 0 delivers nothing and only checks that the pid exists. A zombie still exists, so for a
// child of this process false means that it was reaped as well as ended.
bool alive(pid_t pid)
{
    return kill(pid, 0) == 0;
}

std::string waitForFile(const std::string& path)
{
    // 300 rounds of 10 ms give a daemon about three seconds to write its file. Running out of time
    // is not reported here: the read below is made either way.
    for (int i = 0; i < 300 && !helpers::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return helpers::readFile(path);
}

}  // namespace

TEST(ProcessorLimit, LimitsEveryThreadOfTheProcess)
{
    const int all = allowedCount();
    ASSERT_GT(all, 0);
    // With eight CPUs allowed, the expected counts are 1, 2, 8, 8 and 8: a limit above the number
    // present is accepted and changes nothing, while 0 and -1 are refused and leave the mask
    // alone. The min keeps the second case right on a machine with one CPU.
    struct Case {
        int n;
        bool accepted;
        int expected;
    } cases[] = {{1, true, 1}, {2, true, std::min(2, all)}, {999, true, all}, {0, false, all}, {-1, false, all}};
    for (const auto& c : cases) {
        // A child per case means that no limit carries over into the next one, and that the call
        // counter, copied at the fork, reads 1 after the single call made here.
        int result = inChild([&] {
            // A thread that exists before the limit is limited too.
            std::atomic<int> thread_count{-2};
            std::atomic<bool> check{false};
            std::thread other([&] {
                // The thread is held here until the limit call has returned; otherwise it could
                // read its mask too early and report the old count.
                while (!check)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                thread_count = allowedCount();
            });
            bool accepted = vcSA007::LimitCurrentProcessToNCPUs(c.n, false);
            check = true;
            // Joining first guarantees that thread_count has been written before it is compared.
            other.join();
            if (accepted != c.accepted)
                return 10;
            if (allowedCount() != c.expected)
                return 11;
            if (thread_count != c.expected)
                return 12;
            // The recorded limit is the number asked for, not the one applied: 999 stays 999
            // although fewer CPUs remain, and refused values are recorded too.
            if (platform_testing::lastCpuLimit() != c.n || platform_testing::limitCpuCalls() != 1)
                return 13;
            return 0;
        });
        EXPECT_EQ(result, 0) << "n=" << c.n;
    }
    EXPECT_EQ(allowedCount(), all);
}

TEST(ProcessorLimit, KeepsTheFirstAllowedCpus)
{
    const int all = allowedCount();
    // One CPU is taken away and two must be left for the limit to keep, so three is the least that
    // works.
    if (all < 3)
        GTEST_SKIP() << "needs three CPUs";
    int result = inChild([] {
        // Allow all but the first CPU, then limit to two: the two lowest of those remain.
        cpu_set_t set;
        sched_getaffinity(0, sizeof set, &set);
        // The scan runs upwards, so these become the three lowest allowed CPUs. With 0 to 3
        // allowed, CPU 0 is removed and the limit has to leave exactly 1 and 2; a limit that
        // simply counted from CPU 0 would fail.
        int first = -1, second = -1, third = -1;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &set)) {
                if (first < 0)
                    first = cpu;
                else if (second < 0)
                    second = cpu;
                else if (third < 0)
                    third = cpu;
            }
        CPU_CLR(first, &set);
        sched_setaffinity(0, sizeof set, &set);
        if (!vcSA007::LimitCurrentProcessToNCPUs(2, false))
            return 10;
        sched_getaffinity(0, sizeof set, &set);
        return CPU_COUNT(&set) == 2 && CPU_ISSET(second, &set) && CPU_ISSET(third, &set) ? 0 : 11;
    });
    EXPECT_EQ(result, 0);
}

// Each test gets its own home folder, whose settings name the daemon program. TearDown stops the
// daemons still running, and does so while the folder exists, because members are destroyed only
// after it. That call is counted as well, so SetUp resets the state to let a test expect exact
// call counts.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override { platform_testing::resetVcbase(); }
    void TearDown() override { vcCorSvrProcess::KillCorSvrDaemon(); }
    helpers::TempHome home{helpers::Settings{{"COR_DAEMON_PROGRAM", DAEMON_PROGRAM}}};
    // The daemon records the argument it received under its own pid: pid 4242 writes
    // run/daemon-4242.arg in the home folder. The file's appearance also shows that the program is
    // up and running.
    std::string argFile(int pid) { return home.path() + "/run/daemon-" + std::to_string(pid) + ".arg"; }
};

TEST_F(Daemon, ArgumentArrivesLiterallyAsOneArgument)
{
    // Three of the arguments below would create this file if a shell ever interpreted them.
    const std::string marker = home.path() + "/ran";
    const std::u16string cases[] = {
        u"A",
        u"x y",
        u"; touch " + helpers::widened(marker) + u" | true && false",
        u"$(touch " + helpers::widened(marker) + u")",
        u"`touch " + helpers::widened(marker) + u"`",
        u"\"double\" 'single' \\back",
        u"*?[a]~ #no comment > /dev/null",
        u"line\nbreak\ttab",
        u"-h",
        u"",
        u"\u00E9\u20AC\U0001F600",
    };
    for (const auto& argument : cases) {
        vtl::WideString text(w(argument));
        // The texts all differ, which matters because a text whose daemon still runs is answered
        // with 0 and starts nothing.
        int pid = vcCorSvrProcess::CreateCorSvrDaemon(text);
        ASSERT_GT(pid, 0);
        // For the non-ASCII text the bytes are spelled out instead of taken from the helper:
        // U+00E9 is C3 A9, U+20AC is E2 82 AC, and the surrogate pair of U+1F600 becomes the
        // single four-byte sequence F0 9F 98 80.
        std::string expected = helpers::bytesOf(argument);
        if (argument == u"\u00E9\u20AC\U0001F600")
            expected = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // UTF-8
        EXPECT_EQ(waitForFile(argFile(pid)), expected);
    }
    EXPECT_FALSE(helpers::exists(marker));  // nothing was run but the daemon
}

TEST_F(Daemon, InheritsOnlyTheStandardDescriptorsItsLockAndItsStartersWatch)
{
    int inheritable = open("/dev/null", O_RDONLY);  // no O_CLOEXEC: a plain exec would pass it on
    ASSERT_GE(inheritable, 3);
    int pid = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("fds")));
    // The argument file exists only once the daemon program itself is running, so the descriptors
    // listed next are its own and not those of a fork that has yet to exec.
    waitForFile(argFile(pid));
    std::vector<std::string> fds;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* listing = opendir(folder.c_str())) {
        while (struct dirent* entry = readdir(listing)) {
            if (entry->d_name[0] == '.')
                continue;
            // What the daemon opens itself to wait on its signals is not inherited.
            char link[256] = {};
            // readlink adds no terminator; the zeroed buffer and the one byte held back supply it,
            // here and for the two links read below.
            if (readlink((folder + "/" + entry->d_name).c_str(), link, sizeof link - 1) > 0 &&
                std::string(link) == "anon_inode:[signalfd]")
                continue;
            fds.push_back(entry->d_name);
        }
        closedir(listing);
    }
    close(inheritable);
    // readdir promises no order. Sorting as text is enough while the expected numbers have one
    // digit.
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    char target[4096] = {};
    ASSERT_GT(readlink((folder + "/3").c_str(), target, sizeof target - 1), 0);
    // rfind with position 0 matches only at the start, so this is a prefix test: descriptor 3 must
    // be a daemon file in this home's run folder, and the next line requires it to be the lock.
    EXPECT_EQ(std::string(target).rfind(home.path() + "/run/daemon-", 0), 0u) << target;
    EXPECT_NE(std::string(target).find(".lock"), std::string::npos) << target;
    char watch[4096] = {};
    ASSERT_GT(readlink((folder + "/4").c_str(), watch, sizeof watch - 1), 0);
    EXPECT_EQ(std::string(watch).rfind("pipe:", 0), 0u) << watch;
}

TEST_F(Daemon, OneDaemonPerArgumentTextUntilItEnds)
{
    // The capture has to begin before the first start, because the refusals are counted from what
    // is written to stderr.
    helpers::StderrCapture captured;
    int first = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("same")));
    ASSERT_GT(first, 0);
    // From other threads too, at the same time: nothing more starts while that daemon runs.
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] {
            // A refused start returns 0 and does not throw, so any other value means that a second
            // daemon slipped through.
            if (vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("same"))) != 0)
                ++started;
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(started.load(), 0);
    int other = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("other")));
    EXPECT_GT(other, 0);  // another text is another daemon
    std::string text = captured.text();
    size_t lines = 0;
    // Resuming one character after each match finds every message once. Eight are expected, one
    // per refused thread; the starts of "same" and "other" must add none.
    for (size_t at = text.find("runs already"); at != std::string::npos; at = text.find("runs already", at + 1))
        ++lines;
    EXPECT_EQ(lines, 8u) << text;

    // Once it has ended, the same text starts a daemon again.
    kill(first, SIGKILL);
    // kill only sends the signal. Waiting makes sure the daemon has really ended, and reaps it,
    // before its text is used again.
    waitpid(first, nullptr, 0);
    int again = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("same")));
    EXPECT_GT(again, 0);
    EXPECT_NE(again, first);
}

TEST_F(Daemon, EndsWithTheProcessThatStartedIt)
{
    // A process that starts a daemon and is then killed outright: no shutdown of its own runs.
    int channel[2];
    // The pipe brings the daemon's pid back from the starter, whose memory is separate from the
    // test's after the fork.
    ASSERT_EQ(pipe(channel), 0);
    pid_t starter = fork();
    if (starter == 0) {
        int pid = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("orphan")));
        (void)!write(channel[1], &pid, sizeof pid);
        // The starter must stay alive until the test kills it, or the daemon would lose its
        // starter too early.
        pause();
        _exit(0);
    }
    // With the test's own write end closed, a starter that dies before writing makes the read
    // below return 0 instead of blocking for good.
    close(channel[1]);
    int daemon = 0;
    ASSERT_EQ(read(channel[0], &daemon, sizeof daemon), static_cast<ssize_t>(sizeof daemon));
    close(channel[0]);
    ASSERT_GT(daemon, 0);
    waitForFile(argFile(daemon));
    ASSERT_TRUE(alive(daemon));
    // SIGKILL cannot be caught, so no handler or destructor in the starter gets a chance to stop
    // the daemon.
    kill(starter, SIGKILL);
    waitpid(starter, nullptr, 0);
    bool ended = false;
    for (int i = 0; i < 300 && !ended; ++i) {
        // The daemon is the starter's child, so the test cannot wait for it, and it may linger as
        // a zombie until its new parent reaps it. That counts as ended: the state letter follows
        // the parenthesised program name in the stat file, as in "4242 (name) Z 1".
        ended = !alive(daemon) ||
                helpers::readFile("/proc/" + std::to_string(daemon) + "/stat").find(") Z ") != std::string::npos;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(ended) << "daemon " << daemon << " outlived the process that started it";
    if (!ended)
        kill(daemon, SIGKILL);  // it holds the test's output open, which would keep the run waiting
    // Its lock went with it.
    int again = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("orphan")));
    EXPECT_GT(again, 0);
}

TEST_F(Daemon, OutlivesTheThreadThatStartedIt)
{
    // Only the end of the whole process counts: a worker thread that ends is not its process ending.
    int pid = 0;
    // The join ends the starting thread before anything is checked. A parent-death signal set
    // through prctl, for example, fires when that thread ends and would fail this test.
    std::thread([&] { pid = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("thread"))); }).join();
    ASSERT_GT(pid, 0);
    waitForFile(argFile(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(alive(pid));
    // The daemon is a child of this process, so one that had died unreaped would still pass the
    // check above; the zombie state has to be ruled out separately.
    EXPECT_EQ(helpers::readFile("/proc/" + std::to_string(pid) + "/stat").find(") Z "), std::string::npos);
}

TEST_F(Daemon, KillStopsAndReapsTheDaemonsOfThisProcess)
{
    int first = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("one")));
    int second = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("two")));
    waitForFile(argFile(first));
    waitForFile(argFile(second));
    ASSERT_TRUE(alive(first));
    ASSERT_TRUE(alive(second));
    // The daemon that ignores SIGTERM in the next test takes at least 900 ms to stop, so finishing
    // sooner shows that the wait before SIGKILL was not used up.
    auto start = std::chrono::steady_clock::now();
    vcCorSvrProcess::KillCorSvrDaemon();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));  // SIGTERM sufficed
    EXPECT_FALSE(alive(first));  // gone and reaped: no zombie left
    EXPECT_FALSE(alive(second));
    // This counts calls, not daemons: two daemons stopped by one call give 1, and the later call
    // with nothing to stop still raises it to 2.
    EXPECT_EQ(platform_testing::killDaemonCalls(), 1);
    vcCorSvrProcess::KillCorSvrDaemon();  // nothing left to stop
    EXPECT_EQ(platform_testing::killDaemonCalls(), 2);
}

TEST_F(Daemon, ADaemonThatIgnoresSigtermIsKilled)
{
    const std::string script = home.path() + "/stubborn.sh";
    // The script ignores SIGTERM before it writes its pid file, so the file's existence proves
    // that the trap is in place.
    helpers::writeFile(script,
                       "#!/bin/sh\ntrap '' TERM\necho $$ > \"$VENTREL_HOME/stubborn.pid\"\n"
                       "while :; do sleep 0.05; done\n");
    chmod(script.c_str(), 0755);
    home.write({{"COR_DAEMON_PROGRAM", script}});
    int pid = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("x")));
    // Without this wait SIGTERM could arrive before the trap is set and end the script at once,
    // and the lower time bound would fail.
    waitForFile(home.path() + "/stubborn.pid");
    auto start = std::chrono::steady_clock::now();
    vcCorSvrProcess::KillCorSvrDaemon();
    auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(alive(pid));
    // The lower bound shows that SIGTERM was given its time before SIGKILL followed; the upper one
    // that the stop doesn't hang on a stubborn daemon.
    EXPECT_GE(spent, std::chrono::milliseconds(900));
    EXPECT_LT(spent, std::chrono::seconds(5));
}

TEST_F(Daemon, ADaemonThatEndedByItselfIsForgotten)
{
    home.write({{"COR_DAEMON_PROGRAM", "/bin/true"}});
    int pid = vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("x")));
    ASSERT_GT(pid, 0);
    // This gives the program time to exit. Until something reaps it, it remains a zombie that
    // alive() still reports.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("y")));  // reaps the ended one
    EXPECT_FALSE(alive(pid));
}

TEST_F(Daemon, MissingOrUnstartableProgramThrowsNamingIt)
{
    // The second field is text the exception's message must contain: the program that could not be
    // started or, when none is set, the name of the setting.
    struct Case {
        std::string program;  // empty: the setting is absent
        std::string named;
    } cases[] = {
        {home.path() + "/no-such-daemon", "no-such-daemon"},
        {home.path(), home.path()},          // a folder
        {"corsvr-daemon", "corsvr-daemon"},  // a bare name is not looked up on PATH
        {"", "COR_DAEMON_PROGRAM"},
    };
    for (const auto& c : cases) {
        if (c.program.empty())
            home.write({});
        else
            home.write({{"COR_DAEMON_PROGRAM", c.program}});
        try {
            vcCorSvrProcess::CreateCorSvrDaemon(vtl::WideString(W16("arg")));
            ADD_FAILURE() << c.program << " started";
        } catch (const vtl::Exception& e) {
            std::string text = helpers::bytesOf(u16(e.what()));
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
            EXPECT_NE(text.find("CreateCorSvrDaemon"), std::string::npos) << text;
        }
    }
}

TEST(ClientMutexName, FromTheProcessId)
{
    vtl::WideString name;
    vcCorSvrProcess::GetClientMutexName(4242, name);
    EXPECT_EQ(u16(name.c_str()), u"CorvaneClient-4242");
    // The same string object is passed again on purpose: appending to it would give
    // "CorvaneClient-4242CorvaneClient-7".
    vcCorSvrProcess::GetClientMutexName(7, name);  // filled anew
    EXPECT_EQ(u16(name.c_str()), u"CorvaneClient-7");
    EXPECT_STREQ(vcCorSvrProcess::SpawnDaemonRequest, "/corvane/spawndaemon");
}

// --- component database --------------------------------------------------------------------------

class ComponentDatabase : public ::testing::Test {
protected:
    void SetUp() override { platform_testing::resetVtl(); }
    void TearDown() override { platform_testing::resetVtl(); }
};

TEST_F(ComponentDatabase, TheHoldKeepsTheInstanceAndTheLastReleaseEndsIt)
{
    // Instances are compared with this starting count, so the test does not depend on there being
    // none.
    const int before = platform_testing::componentDBInstances();
    vtl::Object* object = vtl::newInstance(vtl::COR_XMLComponentDBClassTag);
    ASSERT_NE(object, nullptr);
    auto* db = static_cast<vtl::iComponentDB*>(object->queryInterface(vtl::iComponentDB::Tag));
    ASSERT_NE(db, nullptr);
    EXPECT_EQ(db->holdCount(), 0);  // neither newInstance nor the query holds it
    db->addRef();
    object->addRef();
    EXPECT_EQ(db->holdCount(), 2);  // one count for both faces
    // The count goes from 2 to 1 here, so the instance stays. It also outlasts ClearCache below,
    // and only db->release(), taking the count to 0, ends it.
    object->release();
    EXPECT_EQ(platform_testing::componentDBInstances(), before + 1);
    EXPECT_GE(vtl::iComponentDBCache::entries(), 1);
    vtl::iComponentDBCache::ClearCache();
    EXPECT_EQ(vtl::iComponentDBCache::entries(), 0);
    EXPECT_EQ(platform_testing::clearCacheCalls(), 1);
    db->release();
    EXPECT_EQ(platform_testing::componentDBInstances(), before);
    vtl::ClassTagDecl other = {"vtl::iSomethingElse"};
    vtl::Object* second = vtl::newInstance(vtl::COR_XMLComponentDBClassTag);
    EXPECT_EQ(second->queryInterface(other), nullptr);
    // A new instance starts with a count of 0, so it takes a hold and its release to end one that
    // is no longer needed.
    second->addRef();
    second->release();
}

TEST_F(ComponentDatabase, UnknownTagsAndInjectedFaults)
{
    EXPECT_THROW(vtl::newInstance("NoSuchClass"), vtl::Exception);
    EXPECT_THROW(vtl::newInstance(nullptr), vtl::Exception);
    // Each injected fault hits the next newInstance call and surfaces as its own exception type,
    // so a caller has more than vtl::Exception to expect.
    platform_testing::failNextNewInstance(platform_testing::Fault::VentrelException);
    EXPECT_THROW(vtl::newInstance(vtl::COR_XMLComponentDBClassTag), vtl::Exception);
    platform_testing::failNextNewInstance(platform_testing::Fault::BadAlloc);
    EXPECT_THROW(vtl::newInstance(vtl::COR_XMLComponentDBClassTag), std::bad_alloc);
    platform_testing::failNextNewInstance(platform_testing::Fault::Other);
    EXPECT_THROW(vtl::newInstance(vtl::COR_XMLComponentDBClassTag), std::runtime_error);
    // This fault lets creation succeed and shows only in the query, so a non-null object does not
    // guarantee the interface.
    platform_testing::failNextNewInstance(platform_testing::Fault::NoInterface);
    vtl::Object* silent = vtl::newInstance(vtl::COR_XMLComponentDBClassTag);
    EXPECT_EQ(silent->queryInterface(vtl::iComponentDB::Tag), nullptr);
    silent->addRef();
    silent->release();
    vtl::Object* normal = vtl::newInstance(vtl::COR_XMLComponentDBClassTag);  // a fault lasts one call
    EXPECT_NE(normal->queryInterface(vtl::iComponentDB::Tag), nullptr);
    normal->addRef();
    normal->release();
}

TEST(Constants, Names)
{
    EXPECT_EQ(u16(vtl::COR_MAXCPUS), u"COR_MAXCPUS");
    EXPECT_EQ(u16(vtl::COR_ErrorLogFilenameApache), u"apache_error.log");
    // The tag's text is left open and must only be non-empty, since the tests above pass the
    // constant itself.
    EXPECT_STRNE(vtl::COR_XMLComponentDBClassTag, "");
}
