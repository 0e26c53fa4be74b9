// What the library loading costs each request. A request under a section with "SOAPLibrary" gets a
// list merged for it alone, so the loader runs in full every time: the merge httpd makes, then one
// system load (of a library the process already holds) and one entry-point call per library.
//
//   bench_load_libraries [benchmark options] [--library=PATH ...]
//
// Without --library the fixture libraries of the build are used; with it, the given ones (for
// example a real gSOAP service library) in the given order.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <benchmark/benchmark.h>

#include "config/LibraryLoader.h"
#include "config/ModuleConfig.h"

namespace {

std::vector<std::string> g_libraries;

// The configuration httpd holds: the server's defaults and one section naming the libraries.
struct Configuration {
    explicit Configuration(size_t count)
    {
        apr_pool_create(&pool, nullptr);
        gsoap_create_server_config(pool, nullptr);
        defaults = static_cast<ModuleConfig*>(gsoap_create_dir_config(pool, nullptr));
        section = static_cast<ModuleConfig*>(gsoap_create_dir_config(pool, nullptr));
        for (size_t i = 0; i < count && i < g_libraries.size(); ++i)
            set_soap_library(nullptr, section, g_libraries[i].c_str());
    }
    ~Configuration() { apr_pool_destroy(pool); }
    Configuration(const Configuration&) = delete;
    Configuration& operator=(const Configuration&) = delete;

    apr_pool_t* pool = nullptr;
    ModuleConfig* defaults = nullptr;
    ModuleConfig* section = nullptr;
};

// Read once, before any benchmark thread runs, as httpd reads its configuration before serving.
const Configuration& configuration(size_t count)
{
    static std::vector<std::unique_ptr<Configuration>> made;
    if (made.empty()) {
        for (size_t n = 0; n <= g_libraries.size(); ++n)
            made.emplace_back(new Configuration(n));
    }
    return *made[count];
}

// One request: its pool, the merge of the section that applies, the loading, the pool's release.
void BM_RequestUnderSection(benchmark::State& state)
{
    const size_t count = static_cast<size_t>(state.range(0));
    if (count > g_libraries.size()) {
        state.SkipWithError("fewer libraries than asked for");
        return;
    }
    const Configuration& read = configuration(count);
    // Like httpd's per-connection pool: an allocator of this thread's own, so that the figure is
    // the loading and not the contention of APR's global allocator.
    apr_pool_t* parent = nullptr;
    apr_pool_create_unmanaged_ex(&parent, nullptr, nullptr);
    for (auto _ : state) {
        apr_pool_t* request = nullptr;
        apr_pool_create(&request, parent);
        auto* merged = static_cast<ModuleConfig*>(gsoap_merge_dir_config(request, read.defaults, read.section));
        const char* failure = gsoap_load_libraries(merged->libraries, request);
        if (failure != nullptr) {
            state.SkipWithError(failure);
            break;
        }
        benchmark::DoNotOptimize(merged->libraries->service_interface->soap_init);
        apr_pool_destroy(request);
    }
    apr_pool_destroy(parent);
    state.SetLabel(std::to_string(count) + " libraries");
}
BENCHMARK(BM_RequestUnderSection)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RequestUnderSection)->Arg(4)->Threads(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A request where no section applies: the server's shared defaults, already loaded.
void BM_RequestWithoutSection(benchmark::State& state)
{
    const Configuration& read = configuration(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(gsoap_load_libraries(read.defaults->libraries, read.pool));
}
BENCHMARK(BM_RequestWithoutSection)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    apr_initialize();
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && strncmp(argv[i], "--library=", 10) == 0)
            g_libraries.push_back(argv[i] + 10);
        else
            rest.push_back(argv[i]);
    }
    if (g_libraries.empty()) {
        for (const char* name : {"x", "y", "b", "a"})
            g_libraries.push_back(std::string(CONFIG_FIXTURE_DIR) + "/libconfigfix_" + name + ".so");
    }
    configuration(0);
    int rest_count = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    apr_terminate();
    return 0;
}
