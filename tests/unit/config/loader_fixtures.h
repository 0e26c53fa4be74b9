// Shared by the loader tests: the fixture libraries' paths, lists made as httpd makes them, and the
// system's library calls wrapped so that a test sees every load the loader tries.
#pragma once

#include <dlfcn.h>

#include <mutex>
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "config/LibraryLoader.h"
#include "config/ModuleConfig.h"

namespace loader_test {

inline std::string fixture(const char* name)
{
    return std::string(CONFIG_FIXTURE_DIR) + "/libconfigfix_" + name + ".so";
}

// A fixture library's own functions, looked up in the copy the process holds (loading it if needed).
struct FixtureSymbols {
    explicit FixtureSymbols(const char* name)
    {
        void* handle = dlopen(fixture(name).c_str(), RTLD_NOW);
        EXPECT_NE(handle, nullptr) << dlerror();
        if (handle == nullptr)
            return;
        init_calls = reinterpret_cast<int (*)()>(dlsym(handle, "config_fixture_init_calls"));
        soap_init = reinterpret_cast<ServiceSlot>(dlsym(handle, "config_fixture_soap_init"));
    }
    int (*init_calls)() = nullptr;
    ServiceSlot soap_init = nullptr;
};

// Every path the loader passes to LoadLibraryA, in order.
struct Recorder {
    std::mutex lock;
    std::vector<std::string> loads;
    int finds = 0;

    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(lock);
        std::vector<std::string> out;
        out.swap(loads);
        finds = 0;
        return out;
    }
};

inline Recorder& recorder()
{
    static Recorder r;
    return r;
}

inline HMODULE recording_load(const char* path)
{
    {
        std::lock_guard<std::mutex> hold(recorder().lock);
        recorder().loads.push_back(path);
    }
    return LoadLibraryA(path);
}

inline FARPROC recording_find(HMODULE module, const char* name)
{
    {
        std::lock_guard<std::mutex> hold(recorder().lock);
        ++recorder().finds;
    }
    return GetProcAddress(module, name);
}

// The fixture libraries carry no gSOAP (their soap_init does nothing), so the layout worked out for
// them is taken as it is; confirming a layout on a real library's soap_init has tests of its own.
inline bool layout_taken(const ServiceInterface&, const ContextLayout&, char*, size_t)
{
    return true;
}

const LibraryCalls kRecordingCalls = {recording_load, recording_find, GetLastError, LastLoadErrorText, layout_taken};

class AprEnvironment : public ::testing::Environment {
public:
    void SetUp() override { apr_initialize(); }
    void TearDown() override { apr_terminate(); }
};

// A configuration pool with the server's record, and a request pool for merges, as httpd has them.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        apr_pool_create(&config_pool_, nullptr);
        apr_pool_create(&request_pool_, nullptr);
        gsoap_create_server_config(config_pool_, nullptr);
        defaults_ = static_cast<ModuleConfig*>(gsoap_create_dir_config(config_pool_, nullptr));
        recorder().take();
    }
    void TearDown() override
    {
        apr_pool_destroy(request_pool_);
        apr_pool_destroy(config_pool_);
    }

    ModuleConfig* section(const std::vector<std::string>& paths)
    {
        ModuleConfig* config = static_cast<ModuleConfig*>(gsoap_create_dir_config(config_pool_, nullptr));
        for (const std::string& path : paths)
            set_soap_library(nullptr, config, path.c_str());
        return config;
    }

    // The private list a request under a section with these paths gets.
    LibraryList* request_list(const std::vector<std::string>& paths)
    {
        return static_cast<ModuleConfig*>(gsoap_merge_dir_config(request_pool_, defaults_, section(paths)))->libraries;
    }

    const char* load(LibraryList* list) { return load_libraries_with(list, request_pool_, kRecordingCalls); }

    apr_pool_t* config_pool_ = nullptr;
    apr_pool_t* request_pool_ = nullptr;
    ModuleConfig* defaults_ = nullptr;
};

}  // namespace loader_test
