// Child start-up and shutdown against the real stand-ins, with faults injected through their test
// controls: what is held, what is released, what is reported and what is skipped after a failure.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "lifecycle/ChildLifecycle.h"
#include "lifecycle/ServerLifecycle.h"
#include "platform/testing.h"
#include "platform/vcbase.h"
#include "platform/vtlCore.h"
#include "platform/win32.h"
#include "text/BaseString.h"

using platform_testing::Fault;

namespace {

// A fresh installation per test (settings written before the stand-ins look), a child pool, and the
// process's CPU affinity restored afterwards.
class ChildLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        apr_initialize();
        char pattern[] = "/tmp/lifecycle-test-XXXXXX";
        home_ = mkdtemp(pattern);
        setenv("VENTREL_HOME", home_.c_str(), 1);
        settings("");
        platform_testing::reset();
        instances_before_ = platform_testing::componentDBInstances();
        CPU_ZERO(&affinity_);
        sched_getaffinity(0, sizeof affinity_, &affinity_);
        apr_pool_create(&child_pool_, nullptr);
    }

    void TearDown() override
    {
        if (child_pool_ != nullptr)
            apr_pool_destroy(child_pool_);
        // Whatever a failed case left behind goes, so that the next case starts from nothing.
        gsoap_shutdown(nullptr);
        gsoap_release_at_exit();
        sched_setaffinity(0, sizeof affinity_, &affinity_);
        platform_testing::reset();
        std::system(("rm -rf '" + home_ + "'").c_str());
    }

    void settings(const std::string& lines)
    {
        std::ofstream(home_ + "/ventrel.settings") << "COR_DIR_0=" << home_ << "\n" << lines;
    }

    // Destroys the child pool as httpd does when the child ends: its cleanups run.
    void end_child()
    {
        apr_pool_destroy(child_pool_);
        child_pool_ = nullptr;
    }

    // Whether another holder could take this process's client mutex now.
    static bool client_mutex_free()
    {
        vtl::WideString name(W16(""));
        vcCorSvrProcess::GetClientMutexName(GetCurrentProcessId(), name);
        vtl::AutoMutex other(name.c_str());
        const bool taken = other.tryLock();
        if (taken)
            other.unlock();
        return taken;
    }

    // Database objects alive now that this case made (an object whose query answered nothing
    // is never held, so it is never destroyed either).
    int instances() const { return platform_testing::componentDBInstances() - instances_before_; }

    std::string home_;
    int instances_before_ = 0;
    apr_pool_t* child_pool_ = nullptr;
    cpu_set_t affinity_;
};

TEST_F(ChildLifecycle, InitHoldsEverythingAndTheChildPoolReleasesIt)
{
    gsoap_init(child_pool_, nullptr);
    EXPECT_TRUE(gsoap_holds_component_db());
    EXPECT_EQ(instances(), 1);
    EXPECT_TRUE(gsoap_holds_client_mutex());
    EXPECT_FALSE(client_mutex_free());
    EXPECT_EQ(platform_testing::limitCpuCalls(), 0);  // COR_MAXCPUS not configured

    end_child();
    EXPECT_FALSE(gsoap_holds_component_db());
    EXPECT_EQ(instances(), 0);
    EXPECT_FALSE(gsoap_holds_client_mutex());
    EXPECT_TRUE(client_mutex_free());
    EXPECT_EQ(platform_testing::killDaemonCalls(), 1);
    EXPECT_EQ(platform_testing::clearCacheCalls(), 1);
}

TEST_F(ChildLifecycle, SecondInitKeepsTheFirstHoldAndMutex)
{
    settings("COR_MAXCPUS=1\n");
    gsoap_init(child_pool_, nullptr);
    gsoap_init(child_pool_, nullptr);
    EXPECT_EQ(instances(), 1);
    EXPECT_EQ(platform_testing::limitCpuCalls(), 2);  // steps after the holds run each time
    end_child();                                      // two cleanups: the second finds nothing left
    EXPECT_EQ(instances(), 0);
    EXPECT_EQ(platform_testing::killDaemonCalls(), 2);
    EXPECT_TRUE(client_mutex_free());
}

struct CpuCase {
    const char* name;
    const char* settingLine;  // null: the setting is absent
    int calls;
    int limit;
};

class ProcessorLimit : public ChildLifecycle, public ::testing::WithParamInterface<CpuCase> {};

TEST_P(ProcessorLimit, ValueIsPassedOnAsReadAndEmptyLeavesTheProcessAlone)
{
    const CpuCase& c = GetParam();
    settings(c.settingLine ? std::string(c.settingLine) + "\n" : "");
    gsoap_init(child_pool_, nullptr);
    EXPECT_EQ(platform_testing::limitCpuCalls(), c.calls);
    EXPECT_EQ(platform_testing::lastCpuLimit(), c.limit);
    EXPECT_TRUE(gsoap_holds_client_mutex());  // whatever the value, start-up completes
}

INSTANTIATE_TEST_SUITE_P(Values, ProcessorLimit,
                         ::testing::Values(CpuCase{"absent", nullptr, 0, 0}, CpuCase{"empty", "COR_MAXCPUS=", 0, 0},
                                           CpuCase{"two", "COR_MAXCPUS=2", 1, 2},
                                           CpuCase{"zero", "COR_MAXCPUS=0", 1, 0},
                                           CpuCase{"negative", "COR_MAXCPUS=-1", 1, -1},
                                           CpuCase{"too_many", "COR_MAXCPUS=999", 1, 999},
                                           CpuCase{"not_a_number", "COR_MAXCPUS=abc", 1, 0}),
                         [](const ::testing::TestParamInfo<CpuCase>& info) { return info.param.name; });

TEST_F(ChildLifecycle, TwoProcessorsLimitTheAffinityToTwo)
{
    if (CPU_COUNT(&affinity_) < 2)
        GTEST_SKIP() << "needs two CPUs";
    settings("COR_MAXCPUS=2\n");
    gsoap_init(child_pool_, nullptr);
    cpu_set_t now;
    CPU_ZERO(&now);
    ASSERT_EQ(sched_getaffinity(0, sizeof now, &now), 0);
    EXPECT_EQ(CPU_COUNT(&now), 2);
}

struct FailureCase {
    const char* name;
    Fault fault;
    const char* reported;
};

const FailureCase kFailures[] = {
    {"ventrel_exception", Fault::VentrelException, "Ventrel exception caught"},
    {"bad_alloc", Fault::BadAlloc, "Out of memory"},
    {"other", Fault::Other, "Severe error caught"},
};

std::string failure_name(const ::testing::TestParamInfo<FailureCase>& info)
{
    return info.param.name;
}

class NewInstanceFails : public ChildLifecycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(NewInstanceFails, ReportedAndTheLaterStepsSkipped)
{
    settings("COR_MAXCPUS=2\n");
    platform_testing::failNextNewInstance(GetParam().fault);
    ::testing::internal::CaptureStderr();
    gsoap_init(child_pool_, nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("gsoap_init: ") + GetParam().reported), std::string::npos) << log;

    EXPECT_FALSE(gsoap_holds_component_db());
    EXPECT_FALSE(gsoap_holds_client_mutex());
    EXPECT_EQ(platform_testing::limitCpuCalls(), 0);
    end_child();  // no shutdown was registered
    EXPECT_EQ(platform_testing::killDaemonCalls(), 0);
    EXPECT_EQ(platform_testing::clearCacheCalls(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NewInstanceFails, ::testing::ValuesIn(kFailures), failure_name);

TEST_F(ChildLifecycle, NoInterfaceHoldsNothingAndShutdownSkipsTheRelease)
{
    platform_testing::failNextNewInstance(Fault::NoInterface);
    const int before = platform_testing::componentDBInstances();
    gsoap_init(child_pool_, nullptr);
    EXPECT_FALSE(gsoap_holds_component_db());
    EXPECT_EQ(platform_testing::componentDBInstances(), before) << "the object nobody holds is not left behind";
    EXPECT_TRUE(gsoap_holds_client_mutex());
    EXPECT_FALSE(client_mutex_free());
    end_child();
    EXPECT_EQ(platform_testing::killDaemonCalls(), 1);
    EXPECT_EQ(platform_testing::clearCacheCalls(), 1);
    EXPECT_TRUE(client_mutex_free());
}

class UnlockFails : public ChildLifecycle, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(UnlockFails, ReportedMutexDestroyedLaterStepsSkippedHoldReleasedAtExit)
{
    gsoap_init(child_pool_, nullptr);
    platform_testing::failNextUnlock(GetParam().fault);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(gsoap_shutdown(nullptr), APR_SUCCESS);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(std::string("gsoap_shutdown: ") + GetParam().reported), std::string::npos) << log;

    EXPECT_EQ(platform_testing::killDaemonCalls(), 0);
    EXPECT_EQ(platform_testing::clearCacheCalls(), 0);
    EXPECT_FALSE(gsoap_holds_client_mutex());
    EXPECT_TRUE(client_mutex_free());
    EXPECT_TRUE(gsoap_holds_component_db());
    EXPECT_EQ(instances(), 1);

    gsoap_release_at_exit();
    EXPECT_FALSE(gsoap_holds_component_db());
    EXPECT_EQ(instances(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnlockFails, ::testing::ValuesIn(kFailures), failure_name);

TEST_F(ChildLifecycle, MutexThatCannotBeMadeLeavesNoneAndSkipsTheRest)
{
    // The run folder cannot be made: a file stands where it would be.
    std::ofstream(home_ + "/run") << "not a folder";
    settings("COR_MAXCPUS=2\n");
    ::testing::internal::CaptureStderr();
    gsoap_init(child_pool_, nullptr);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("gsoap_init: Ventrel exception caught"), std::string::npos) << log;
    EXPECT_TRUE(gsoap_holds_component_db());  // made before the failure, kept until exit
    EXPECT_FALSE(gsoap_holds_client_mutex());
    EXPECT_EQ(platform_testing::limitCpuCalls(), 0);
}

TEST_F(ChildLifecycle, ReleaseAtExitWithNothingHeldDoesNothing)
{
    gsoap_release_at_exit();
    EXPECT_FALSE(gsoap_holds_component_db());
    EXPECT_EQ(gsoap_shutdown(nullptr), APR_SUCCESS);  // shutdown without start-up: nothing to release
    EXPECT_EQ(platform_testing::killDaemonCalls(), 1);
}

}  // namespace

// The server's mirror switch (post_config in httpd's parent): one word that a later configuration
// pass finds again, so a graceful restart keeps the setting; each pass's pool gives it up when cleared.
TEST(ServerMirrorSwitch, MadeOncePerServerAndKeptAcrossRestarts)
{
    apr_initialize();
    platform_testing::resetVtlCore();
    apr_pool_t* process_pool = nullptr;
    apr_pool_create(&process_pool, nullptr);
    process_rec process{};
    process.pool = process_pool;
    server_rec server{};
    server.process = &process;

    apr_pool_t* pconf = nullptr;
    apr_pool_create(&pconf, process_pool);
    ASSERT_EQ(gsoap_post_config(pconf, nullptr, nullptr, &server), OK);
    EXPECT_FALSE(vtl::Exception::GetMirrorErrorLog());
    vtl::Exception::SetMirrorErrorLog(true);

    // A child forked now shares the word: what it sets, the parent sees.
    pid_t child = fork();
    if (child == 0) {
        vtl::Exception::SetMirrorErrorLog(false);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_FALSE(vtl::Exception::GetMirrorErrorLog());
    vtl::Exception::SetMirrorErrorLog(true);

    // Restart: the configuration pool goes (the process's own switch is back), a new pass shares the
    // same word again.
    apr_pool_destroy(pconf);
    EXPECT_FALSE(vtl::Exception::GetMirrorErrorLog());
    apr_pool_create(&pconf, process_pool);
    ASSERT_EQ(gsoap_post_config(pconf, nullptr, nullptr, &server), OK);
    EXPECT_TRUE(vtl::Exception::GetMirrorErrorLog());

    apr_pool_destroy(process_pool);  // pconf first, then the segment
    EXPECT_FALSE(vtl::Exception::GetMirrorErrorLog());
    platform_testing::resetVtlCore();
}
