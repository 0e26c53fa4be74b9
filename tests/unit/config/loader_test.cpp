// The loader on lists of real fixture libraries: its sweeps and passes, seen through every load it
// tries, its failure texts and log lines, and the loading of lists that several threads share.
#include <cstdio>
#include <fstream>

#include <unistd.h>
#include <thread>

#include <apr_strings.h>

#include "loader_fixtures.h"

namespace loader_test {
namespace {

::testing::Environment* const apr_environment = ::testing::AddGlobalTestEnvironment(new AprEnvironment);

// The directory does not exist, so loading always fails in the same way. The second name lets a
// test tell which failure a message reports.
const char kMissing[] = "/nonexistent/config-fixtures/libmissing.so";
const char kMissingToo[] = "/nonexistent/config-fixtures/libmissing-too.so";

// Repeats a sweep's paths in order: times(2, {a, b}) gives a, b, a, b, the loads expected from two
// full sweeps.
std::vector<std::string> times(int n, const std::vector<std::string>& sweep)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.insert(out.end(), sweep.begin(), sweep.end());
    return out;
}

// The code the system gives for a failed load of this path.
DWORD load_error(const char* path)
{
    // Calls LoadLibraryA directly, not through the recording wrapper, so working out an expected
    // text adds nothing to the recorded loads. The error code is read straight afterwards, before
    // another call can replace it.
    EXPECT_EQ(LoadLibraryA(path), nullptr);
    return GetLastError();
}

// Builds the expected text from a real failed load of the same path, so no test fixes the system's
// error number.
std::string load_failure_text(const std::string& path)
{
    return "Apache2GSoapModule: Error " + std::to_string(load_error(path.c_str())) + " loading library " + path;
}

TEST_F(LoaderTest, OneLibraryLoadsInOneSweepAndStaysLoaded)
{
    // Opens the library before the loader does. The loader then gets the copy already in the
    // process, so both the counter and the function address can be compared.
    FixtureSymbols x("x");
    ASSERT_NE(x.init_calls, nullptr);
    // The counter lives in the library and lasts as long as the process, so tests compare it with
    // an earlier reading instead of with zero.
    const int before = x.init_calls();
    LibraryList* list = request_list({fixture("x")});

    EXPECT_EQ(load(list), nullptr);
    EXPECT_EQ(recorder().take(), std::vector<std::string>{fixture("x")});
    EXPECT_TRUE(list->loaded);
    EXPECT_EQ(x.init_calls(), before + 1);
    EXPECT_EQ(list->service_interface->soap_init, x.soap_init);

    // The second call finds the list loaded and returns at once: no load is tried and the
    // library's init function is not run again.
    EXPECT_EQ(load(list), nullptr);
    EXPECT_TRUE(recorder().take().empty());
    EXPECT_EQ(x.init_calls(), before + 1);
}

TEST_F(LoaderTest, ServiceLibrariesFillTheInterfaceInLoadOrder)
{
    FixtureSymbols x("x"), y("y");
    // Each library fills the same interface in list order, so a later one overwrites what an
    // earlier one set. With y before x, soap_init ends up as x's.
    LibraryList* list = request_list({fixture("y"), fixture("x")});
    EXPECT_EQ(load(list), nullptr);
    EXPECT_EQ(list->service_interface->soap_init, x.soap_init);
    EXPECT_EQ(list->service_interface->soap_serve, nullptr);
}

TEST_F(LoaderTest, EmptyListIsLoadedAtOnce)
{
    LibraryList* list = request_list({});
    EXPECT_EQ(load(list), nullptr);
    EXPECT_TRUE(recorder().take().empty());
    EXPECT_TRUE(list->loaded);
    const ServiceInterface empty{};
    EXPECT_EQ(memcmp(list->service_interface, &empty, sizeof empty), 0);
}

// An entry that fails is tried once per sweep, and five sweeps that load nothing end the call:
// five recorded loads. The list stays unloaded, so the next call starts again with five more.
TEST_F(LoaderTest, MissingLibraryFailsAfterFivePassesAndIsTriedAgain)
{
    LibraryList* list = request_list({kMissing});
    const char* text = load(list);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text, load_failure_text(kMissing));
    EXPECT_EQ(recorder().take(), times(5, {kMissing}));
    EXPECT_FALSE(list->loaded);

    EXPECT_NE(load(list), nullptr);
    EXPECT_EQ(recorder().take(), times(5, {kMissing}));
}

TEST_F(LoaderTest, SweepThatLoadedSomethingIsNotCounted)
{
    FixtureSymbols x("x");
    const int before = x.init_calls();
    LibraryList* list = request_list({fixture("x"), kMissing});
    EXPECT_EQ(load(list), load_failure_text(kMissing));
    // The first sweep loads x and fails on the missing path. Because it loaded something it does
    // not count towards the five, and five further sweeps follow that try the missing path alone:
    // 2 + 5 = 7 loads in all.
    std::vector<std::string> expected{fixture("x"), kMissing};
    for (const std::string& path : times(5, {kMissing}))
        expected.push_back(path);
    EXPECT_EQ(recorder().take(), expected);

    // The library that loaded keeps its handle: the next call tries only the missing one.
    EXPECT_NE(load(list), nullptr);
    EXPECT_EQ(recorder().take(), times(5, {kMissing}));
    // Still one init after two failed calls: an entry that already has a handle is neither loaded
    // nor initialised again.
    EXPECT_EQ(x.init_calls(), before + 1);
}

// A failure does not end a sweep, so both paths are tried in each of the five, ten loads in turn.
// The text returned is that of the last failure, hence the second path.
TEST_F(LoaderTest, TwoMissingLibrariesNameTheLastOne)
{
    LibraryList* list = request_list({kMissing, kMissingToo});
    EXPECT_EQ(load(list), load_failure_text(kMissingToo));
    EXPECT_EQ(recorder().take(), times(5, {kMissing, kMissingToo}));
}

// A library that loads but lacks the entry point is not retried like a missing one. The call ends
// there with its own message, after one load, and x, next in the list, is neither loaded nor
// initialised.
TEST_F(LoaderTest, MissingEntryPointStopsTheCall)
{
    FixtureSymbols x("x");
    const int before = x.init_calls();
    LibraryList* list = request_list({fixture("noentry"), fixture("x")});
    const char* text = load(list);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::string(text), "gsoap: load library \"" + fixture("noentry") +
                                     "\" success, but failed to find the \"apache_init_soap_interface\" entry point");
    EXPECT_EQ(recorder().take(), std::vector<std::string>{fixture("noentry")});
    EXPECT_FALSE(list->loaded);
    EXPECT_EQ(x.init_calls(), before);

    // That entry keeps its handle and is passed over by the next call on the same list.
    EXPECT_EQ(load(list), nullptr);
    EXPECT_EQ(recorder().take(), std::vector<std::string>{fixture("x")});
}

TEST_F(LoaderTest, TheBlockIsTheOneTheLibraryWithTheInitSlotReports)
{
    ContextLayout defaults{};
    // With no library and no reported layout, this gives the layout from gSOAP's own tables, the
    // reference for a library such as x that reports none.
    ASSERT_TRUE(context_layout_of(nullptr, nullptr, &defaults, nullptr, 0));
    LibraryList* plain = request_list({fixture("x")});
    EXPECT_EQ(load(plain), nullptr);
    EXPECT_EQ(plain->context_layout.block_size, defaults.block_size) << "no layout reported: gSOAP's tables";

    // Listed after x, the small library fills soap_init last: its block is the one allocated.
    LibraryList* small = request_list({fixture("x"), fixture("smalllayout")});
    EXPECT_EQ(load(small), nullptr);
    // The small library's two hash tables have 19 and 32 slots where the module has kModuleIdHash
    // and kModulePtrHash. Each slot is a pointer, so what follows the tables moves by the
    // difference times the pointer size. If the module's sum were 100, the shift would be (51 -
    // 100) * 8 = -392 bytes with 8-byte pointers. The arithmetic is signed because smaller tables
    // give a negative shift.
    const ptrdiff_t shift =
        (19 + 32 - static_cast<ptrdiff_t>(kModuleIdHash + kModulePtrHash)) * static_cast<ptrdiff_t>(sizeof(void*));
    EXPECT_EQ(static_cast<ptrdiff_t>(small->context_layout.offset[context_field::user]) -
                  static_cast<ptrdiff_t>(module_context_layout().offset[context_field::user]),
              shift);
    // The block's size changes by the same shift plus the pointer-hash difference once more: that
    // second change counts towards the total but not towards the offset of user.
    EXPECT_EQ(small->context_layout.block_size,
              SOAP_CONTEXT_PREFIX_SIZE + sizeof(struct soap) + shift +
                  (32 - static_cast<ptrdiff_t>(kModulePtrHash)) * static_cast<ptrdiff_t>(sizeof(void*)));
}

TEST_F(LoaderTest, PluginEntryPointIsTheOneOfTheLibraryWithTheInitSlot)
{
    LibraryList* with = request_list({fixture("x"), fixture("y")});
    EXPECT_EQ(load(with), nullptr);
    // Loading y again returns the copy already in the process, so the address looked up here can
    // be compared with the one the loader stored.
    HMODULE y = LoadLibraryA(fixture("y").c_str());
    ASSERT_NE(y, nullptr);
    EXPECT_EQ(reinterpret_cast<FARPROC>(with->register_plugins), GetProcAddress(y, APACHE_REGISTER_SOAP_PLUGINS_NAME));
    // Needed beside the comparison above, which would also hold if both sides were null.
    EXPECT_NE(with->register_plugins, nullptr);

    // x fills soap_init last and has none: no plugins, even though y has them.
    LibraryList* without = request_list({fixture("y"), fixture("x")});
    EXPECT_EQ(load(without), nullptr);
    EXPECT_EQ(without->register_plugins, nullptr);
}

TEST_F(LoaderTest, ALayoutTheTablesDoNotExplainFailsTheLoad)
{
    LibraryList* list = request_list({fixture("badlayout")});
    const char* text = load(list);
    ASSERT_NE(text, nullptr);
    // Looks for the fixed part of the message and leaves the rest open.
    EXPECT_NE(std::string(text).find("was built with a struct soap the module cannot serve"), std::string::npos)
        << text;
    EXPECT_FALSE(list->loaded);
}

TEST_F(LoaderTest, FailureTextIsMadeInTheCallersPool)
{
    LibraryList* list = request_list({kMissing});
    apr_pool_t* caller = nullptr;
    apr_pool_create(&caller, nullptr);
    const char* text = load_libraries_with(list, caller, kRecordingCalls);
    ASSERT_NE(text, nullptr);
    // The text belongs to the caller's pool and is gone once that pool is destroyed, so it is
    // copied first and compared afterwards.
    std::string copy = text;
    apr_pool_destroy(caller);
    EXPECT_EQ(copy, load_failure_text(kMissing));
}

// Bad paths a configuration may name: each fails cleanly, and the operator is told why, once per call.
struct BadPath {
    const char* title;
    std::string path;
    std::string reason;  // part of the system's reason, as the log line must carry it
};

// The fixture's file is made once for all cases in the process, before the first of them runs, and
// removed after the last.
class BadPathTest : public LoaderTest, public ::testing::WithParamInterface<BadPath> {
protected:
    static void SetUpTestSuite()
    {
        std::ofstream out(not_a_library());
        // Eight lines of 35 bytes make 280, more than the 64 bytes of a 64-bit ELF header. A
        // shorter file could be refused for its length instead of for its contents.
        for (int i = 0; i < 8; ++i)
            out << "this is a text file, not a library\n";
    }
    static void TearDownTestSuite() { std::remove(not_a_library().c_str()); }

public:
    // One file per process: CTest runs each case in a process of its own, side by side.
    static std::string not_a_library()
    {
        return std::string(CONFIG_FIXTURE_DIR) + "/not-a-library-" + std::to_string(getpid()) + ".so";
    }
};

TEST_P(BadPathTest, FailsWithOneLogLineGivingTheReason)
{
    const BadPath& c = GetParam();
    LibraryList* list = request_list({c.path});
    ::testing::internal::CaptureStderr();
    // Goes through the public entry point and the system's real calls, since the log line is under
    // test here and not the sequence of loads.
    const char* text = gsoap_load_libraries(list, request_pool_);
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(text, nullptr);
    EXPECT_FALSE(list->loaded);
    EXPECT_NE(std::string(text).find(c.path), std::string::npos) << text;

    // The returned text must appear in the log exactly once, so the second search starts one
    // character past the first match. The line is then cut at its newline, so the reason has to
    // stand beside the text and not elsewhere in the log.
    size_t first = log.find(text);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(text, first + 1), std::string::npos) << "logged more than once:\n" << log;
    const std::string line = log.substr(first, log.find('\n', first) - first);
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
}

// The reasons are the wording of glibc's dynamic loader. The long name has 5003 characters, far
// above Linux's limit of 255 for one file name. NoEntryPoint is the case that loads and fails only
// at the symbol lookup.
INSTANTIATE_TEST_SUITE_P(
    Paths, BadPathTest,
    ::testing::Values(BadPath{"Missing", kMissing, "(cannot open shared object file: No such file or directory)"},
                      BadPath{"Directory", CONFIG_FIXTURE_DIR, "(cannot read file data: Is a directory)"},
                      BadPath{"NotALibrary", BadPathTest::not_a_library(), "(invalid ELF header)"},
                      BadPath{"VeryLongPath", "/tmp/" + std::string(5000, 'l') + ".so",
                              "(cannot open shared object file: File name too long)"},
                      BadPath{"NoEntryPoint", fixture("noentry"), "(undefined symbol: apache_init_soap_interface)"}),
    [](const ::testing::TestParamInfo<BadPath>& info) { return std::string(info.param.title); });

TEST_F(LoaderTest, EmptyPathIsNeverASuccess)
{
    LibraryList* list = request_list({""});
    EXPECT_NE(gsoap_load_libraries(list, request_pool_), nullptr);
    EXPECT_FALSE(list->loaded);
}

// A list that reaches requests without a merge is loaded once, whatever the number of threads.
TEST_F(LoaderTest, SharedListLoadsOnceUnderConcurrentRequests)
{
    FixtureSymbols x("x"), y("y");
    const int x_before = x.init_calls(), y_before = y.init_calls();
    ModuleConfig* shared = section({fixture("x"), fixture("y")});
    // Fatal, because the threads below may use one list together only if it is marked shared.
    ASSERT_TRUE(shared->libraries->shared);

    const int kThreads = 16;
    std::vector<std::thread> threads;
    // One element per thread, so no two threads write to the same place and the results need no
    // lock.
    std::vector<int> failures(kThreads, 0);
    std::vector<ServiceSlot> seen(kThreads, nullptr);
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing its own copy while the
        // threads run. Everything else is captured by reference and outlives the threads, which
        // are joined below.
        threads.emplace_back([&, t] {
            apr_pool_t* pool = nullptr;
            // An unmanaged pool has an allocator of its own and no parent, so the threads share no
            // pool state. Nothing else frees it, hence the explicit destroy.
            apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr);
            for (int i = 0; i < 50; ++i) {
                if (gsoap_load_libraries(shared->libraries, pool) != nullptr)
                    ++failures[t];
                else
                    seen[t] = shared->libraries->service_interface->soap_init;
            }
            apr_pool_destroy(pool);
        });
    }
    // All threads must have ended before their results are read.
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], 0);
        EXPECT_EQ(seen[t], y.soap_init);
    }
    // 16 threads with 50 calls each make 800 calls, yet each library's init function runs once.
    EXPECT_EQ(x.init_calls(), x_before + 1);
    EXPECT_EQ(y.init_calls(), y_before + 1);
}

// Requests merge and load their own lists at the same time, without a lock and without a race.
TEST_F(LoaderTest, PrivateListsLoadConcurrently)
{
    // Both sections are complete before any thread starts. The threads use them only as input to
    // merges whose results go into each thread's own pool.
    ModuleConfig* outer = section({fixture("x")});
    ModuleConfig* inner = section({fixture("y")});
    FixtureSymbols y("y");
    const int kThreads = 16;
    std::vector<std::thread> threads;
    std::vector<int> good(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                // A new pool for every round, as for a request: the merged record and its list are
                // dropped with it, so every round merges and loads from the start.
                apr_pool_t* pool = nullptr;
                apr_pool_create_unmanaged_ex(&pool, nullptr, nullptr);
                // Defaults with outer gives x, and adding inner gives x, y. The last library to
                // fill soap_init is therefore y, which the check below expects.
                auto* merged = static_cast<ModuleConfig*>(
                    gsoap_merge_dir_config(pool, gsoap_merge_dir_config(pool, defaults_, outer), inner));
                if (!merged->libraries->shared && gsoap_load_libraries(merged->libraries, pool) == nullptr &&
                    merged->libraries->service_interface->soap_init == y.soap_init)
                    ++good[t];
                apr_pool_destroy(pool);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t)
        EXPECT_EQ(good[t], 50);
}

}  // namespace
}  // namespace loader_test
