// The merge of two configuration records takes every field from one of them. Each record is read
// through a structured binding that must name all its fields, and its size is checked beside it, so
// that a field added to ModuleConfig, SoapLimits or LibraryEntry stops this file from compiling
// until the merge and these tests cover it.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <apr_pools.h>
#include <gtest/gtest.h>

#include "config/ModuleConfig.h"
#include "config/SoapLimits.h"
#include "config/SoapMethods.h"

namespace {

// On x86_64 each bool below takes a pointer's room, its padding included.
static_assert(sizeof(SoapLimits) == 2 * sizeof(apr_interval_time_t) + 7 * sizeof(long) + sizeof(const char*),
              "SoapLimits has a new field: add it to limit_values and limits_from");
static_assert(sizeof(ModuleConfig) ==
                  sizeof(LibraryList*) + sizeof(void*) + sizeof(const char*) + sizeof(SoapLimits) + sizeof(void*),
              "ModuleConfig has a new field: add it to the bindings of ModuleConfigMerge");
static_assert(sizeof(LibraryEntry) == sizeof(apr_pool_t*) + sizeof(HMODULE) + sizeof(const char*) + sizeof(void*),
              "LibraryEntry has a new field: add it to the binding of entries_of");

// The relay targets, a text, travel in the array as its address (kUnset: null).
using LimitValues = std::array<long long, 10>;

long long address_of(const char* text)
{
    return text != nullptr ? static_cast<long long>(reinterpret_cast<intptr_t>(text)) : SoapLimits::kUnset;
}

LimitValues limit_values(const SoapLimits& limits)
{
    const auto& [request_timeout, max_level, max_occurs, max_length, max_attribute_names, max_ids, body_rate_time,
                 body_rate_bytes, max_bytes_in_flight, relay_targets] = limits;
    return {request_timeout, max_level,      max_occurs,      max_length,          max_attribute_names,
            max_ids,         body_rate_time, body_rate_bytes, max_bytes_in_flight, address_of(relay_targets)};
}

SoapLimits limits_from(const LimitValues& values)
{
    SoapLimits limits;
    auto& [request_timeout, max_level, max_occurs, max_length, max_attribute_names, max_ids, body_rate_time,
           body_rate_bytes, max_bytes_in_flight, relay_targets] = limits;
    request_timeout = values[0];
    max_level = values[1];
    max_occurs = values[2];
    max_length = values[3];
    max_attribute_names = values[4];
    max_ids = values[5];
    body_rate_time = values[6];
    body_rate_bytes = values[7];
    max_bytes_in_flight = values[8];
    relay_targets = values[9] == SoapLimits::kUnset ? nullptr : reinterpret_cast<const char*>(values[9]);
    return limits;
}

// Distinct values for every field of each side, so that a field taken from the wrong place shows.
const LimitValues kBaseLimits = {1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, address_of("base:1")};
const LimitValues kAddLimits = {2001, 2002, 2003, 2004, 2005, 2006, 2007, 2008, 2009, address_of("add:2")};

TEST(SoapLimitsMerge, EachFieldIsAddsWhenSetElseBases)
{
    const SoapLimits base = limits_from(kBaseLimits);
    SoapLimits result;
    merge_soap_limits(result, base, SoapLimits{});
    EXPECT_EQ(limit_values(result), kBaseLimits);
    merge_soap_limits(result, base, limits_from(kAddLimits));
    EXPECT_EQ(limit_values(result), kAddLimits);

    for (size_t field = 0; field < kAddLimits.size(); ++field) {
        LimitValues add_values;
        add_values.fill(SoapLimits::kUnset);
        add_values[field] = kAddLimits[field];
        LimitValues expected = kBaseLimits;
        expected[field] = kAddLimits[field];
        SoapLimits merged;
        merge_soap_limits(merged, base, limits_from(add_values));
        EXPECT_EQ(limit_values(merged), expected) << "only field " << field << " set in the added record";
    }
}

struct EntryFields {
    std::string path;
    bool is_service_library;
    bool loaded;  // a handle
    apr_pool_t* pool;
};

std::vector<EntryFields> entries_of(const LibraryList* list)
{
    std::vector<EntryFields> out;
    for (int i = 0; i < list->entries->nelts; ++i) {
        const auto& [pool, handle, path, is_service_library] =
            *reinterpret_cast<LibraryEntry**>(list->entries->elts)[i];
        out.push_back({path, is_service_library, handle != nullptr, pool});
    }
    return out;
}

// The two merge slots of the module record: both run the same merge.
using MergeSlot = void* (*)(apr_pool_t*, void*, void*);

class ModuleConfigMerge : public ::testing::TestWithParam<MergeSlot> {
protected:
    void SetUp() override
    {
        apr_initialize();
        apr_pool_create(&config_pool_, nullptr);
        apr_pool_create(&merge_pool_, nullptr);
    }
    void TearDown() override
    {
        apr_pool_destroy(merge_pool_);
        apr_pool_destroy(config_pool_);
        apr_terminate();
    }

    // A record with every field away from its default: a library (loaded, as after a request), the
    // flag, the node text and the limits.
    ModuleConfig* record(const char* library, bool service_library, bool primary, const char* node,
                         const LimitValues& limits)
    {
        ModuleConfig* config = static_cast<ModuleConfig*>(gsoap_create_dir_config(config_pool_, nullptr));
        add_soap_library(config, library, service_library);
        static int loaded_library;
        reinterpret_cast<LibraryEntry**>(config->libraries->entries->elts)[0]->handle = &loaded_library;
        config->libraries->loaded = true;
        config->is_primary_node = primary;
        config->primary_node = node;
        config->limits = limits_from(limits);
        return config;
    }

    apr_pool_t* config_pool_ = nullptr;
    apr_pool_t* merge_pool_ = nullptr;
};

TEST_P(ModuleConfigMerge, EveryFieldOfTheResultComesFromBaseOrAdd)
{
    // The added record sets every other limit, so that the result mixes both sides.
    LimitValues add_limits = kAddLimits;
    add_limits[1] = add_limits[3] = add_limits[5] = add_limits[7] = add_limits[9] = SoapLimits::kUnset;
    const LimitValues expected_limits = {kAddLimits[0], kBaseLimits[1], kAddLimits[2], kBaseLimits[3],
                                         kAddLimits[4], kBaseLimits[5], kAddLimits[6], kBaseLimits[7],
                                         kAddLimits[8], kBaseLimits[9]};

    struct FlagCase {
        bool base, add, merged;
    };
    for (const FlagCase& flags :
         {FlagCase{false, true, false}, FlagCase{true, false, false}, FlagCase{true, true, true}}) {
        ModuleConfig* base = record("/opt/base/libdependency.so", false, flags.base, "node-base", kBaseLimits);
        ModuleConfig* add = record("/opt/add/libservice.so", true, flags.add, "node-add", add_limits);
        // SOAPMethods: the added record's when it has one, else the base's.
        base->methods = kSoapMethodPost | kSoapMethodGet;
        add->methods = flags.add ? kSoapMethodPut : kSoapMethodsUnset;
        auto* merged = static_cast<ModuleConfig*>(GetParam()(merge_pool_, base, add));
        ASSERT_NE(merged, nullptr);

        const auto& [libraries, is_primary_node, primary_node, limits, methods] = *merged;
        SCOPED_TRACE(testing::Message() << "IsPrimaryNode " << flags.base << " then " << flags.add);
        ASSERT_NE(libraries, nullptr);
        EXPECT_NE(libraries, base->libraries);
        EXPECT_NE(libraries, add->libraries);
        EXPECT_FALSE(libraries->loaded);
        const std::vector<EntryFields> entries = entries_of(libraries);
        ASSERT_EQ(entries.size(), 2u);
        EXPECT_EQ(entries[0].path, "/opt/base/libdependency.so");
        EXPECT_FALSE(entries[0].is_service_library);
        EXPECT_EQ(entries[1].path, "/opt/add/libservice.so");
        EXPECT_TRUE(entries[1].is_service_library);
        for (const EntryFields& entry : entries) {
            EXPECT_FALSE(entry.loaded) << entry.path;  // each request's list loads on its own
            EXPECT_EQ(entry.pool, merge_pool_) << entry.path;
        }
        EXPECT_EQ(is_primary_node, flags.merged);
        EXPECT_EQ(primary_node, add->primary_node);
        EXPECT_EQ(limit_values(limits), expected_limits);
        EXPECT_EQ(methods, flags.add ? unsigned{kSoapMethodPut} : unsigned{kSoapMethodPost | kSoapMethodGet});
    }
}

INSTANTIATE_TEST_SUITE_P(Slots, ModuleConfigMerge,
                         ::testing::Values(&gsoap_merge_dir_config, &gsoap_merge_server_config),
                         [](const ::testing::TestParamInfo<MergeSlot>& info) {
                             return std::string(info.param == &gsoap_merge_dir_config ? "Directory" : "Server");
                         });

}  // namespace
