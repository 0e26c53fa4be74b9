// Configuration records and directives on real APR pools, driven as httpd drives them: records made
// from the configuration pool, directive handlers called with a hand-built cmd_parms, and the
// sections that apply to a request merged in that request's pool, outermost first.
#include <string>
#include <vector>

#include <apr_general.h>
#include <apr_pools.h>
#include <gtest/gtest.h>

#include "config/ModuleConfig.h"
#include "platform/vccore.h"

namespace {

// Turns directive text into configuration records and checks what a request sees once those
// records are combined. A test builds one record per section by looking each directive up in
// gsoap_directives and calling its handler, then folds the sections onto the server's defaults in
// the request pool and compares the result. Library lists, flags, node names, limits and relay
// targets each follow a merge rule of their own, and the tests pin those rules down. APR has to be
// initialised before any pool exists, so a global googletest environment brackets the whole run,
// while pools and base records are made afresh for each test.
class AprEnvironment : public ::testing::Environment {
public:
    void SetUp() override { apr_initialize(); }
    void TearDown() override { apr_terminate(); }
};
::testing::Environment* const apr_environment = ::testing::AddGlobalTestEnvironment(new AprEnvironment);

// One directive as written in a section: its name and its argument.
struct Directive {
    const char* name;
    const char* argument;
};

class ConfigTest : public ::testing::Test {
protected:
    // Both pools are created without a parent, so neither goes away with the other and TearDown
    // has to destroy each one.
    void SetUp() override
    {
        apr_pool_create(&config_pool_, nullptr);
        apr_pool_create(&request_pool_, nullptr);
        server_ = static_cast<ModuleConfig*>(gsoap_create_server_config(config_pool_, nullptr));
        server_defaults_ = static_cast<ModuleConfig*>(gsoap_create_dir_config(config_pool_, nullptr));
    }
    // Ends the request's pool before the configuration's, the order in which httpd ends them, so
    // nothing merged for a request outlives the records it was merged from.
    void TearDown() override
    {
        apr_pool_destroy(request_pool_);
        apr_pool_destroy(config_pool_);
    }

    // A section as httpd reads it: a fresh record, then each directive's handler in order.
    ModuleConfig* section(const std::vector<Directive>& directives)
    {
        ModuleConfig* config = static_cast<ModuleConfig*>(gsoap_create_dir_config(config_pool_, nullptr));
        // Value-initialised, so whatever is not set below is null. A handler called from here can
        // rely on pool, temp_pool and cmd, and on no server or directive context.
        cmd_parms cmd{};
        cmd.pool = config_pool_;
        cmd.temp_pool = config_pool_;
        for (const Directive& d : directives) {
            const command_rec* row = find_directive(d.name);
            if (row == nullptr) {
                // ADD_FAILURE marks the test failed but lets it run on. The fatal ASSERT macros
                // return without a value and so cannot be used in a function that returns a
                // pointer.
                ADD_FAILURE() << "no directive " << d.name;
                continue;
            }
            cmd.cmd = row;
            // The table stores handlers under a general function type. Going through void (*)() is
            // the usual way to convert between function types without a compiler warning. The call
            // is valid only for directives whose handler really takes one string argument.
            auto handler = reinterpret_cast<const char* (*)(cmd_parms*, void*, const char*)>(
                reinterpret_cast<void (*)()>(row->func));
            // By httpd's convention a handler returns null on success and an error text otherwise.
            // Arguments that must be refused therefore cannot go through section().
            EXPECT_EQ(handler(&cmd, config, d.argument), nullptr) << d.name << " " << d.argument;
        }
        return config;
    }

    // What a request under the given sections sees: the server's defaults merged with each section.
    ModuleConfig* request_config(const std::vector<ModuleConfig*>& sections)
    {
        // Starts from the defaults and adds one section at a time: {outer, inner} becomes
        // merge(merge(defaults, outer), inner). With no sections the result is server_defaults_
        // itself, not a copy, so it must not be modified.
        ModuleConfig* merged = server_defaults_;
        for (ModuleConfig* s : sections)
            merged = static_cast<ModuleConfig*>(gsoap_merge_dir_config(request_pool_, merged, s));
        return merged;
    }

    // Writes one directive several times, as in {"false", "true"} for IsPrimaryNode, which gives
    // two directives in that order. Only the pointers are stored, so the arguments must outlive
    // the result; the callers pass string literals.
    static std::vector<Directive> repeated(const char* name, const std::vector<const char*>& arguments)
    {
        std::vector<Directive> out;
        for (const char* argument : arguments)
            out.push_back({name, argument});
        return out;
    }

    // Walks the table up to the row with a null name, which ends it. The comparison is
    // case-sensitive, so a test must spell a directive as the table does.
    static const command_rec* find_directive(const char* name)
    {
        for (const command_rec* row = gsoap_directives; row->name != nullptr; ++row) {
            if (std::string(row->name) == name)
                return row;
        }
        return nullptr;
    }

    // The APR array holds pointers to entries rather than entries, hence the cast of elts to
    // LibraryEntry**. List order is kept, so comparing the result checks order as well as content.
    static std::vector<std::string> paths(const ModuleConfig* config)
    {
        std::vector<std::string> out;
        const LibraryList* list = config->libraries;
        for (int i = 0; i < list->entries->nelts; ++i)
            out.push_back(reinterpret_cast<LibraryEntry**>(list->entries->elts)[i]->path);
        return out;
    }

    apr_pool_t* config_pool_ = nullptr;
    apr_pool_t* request_pool_ = nullptr;
    ModuleConfig* server_ = nullptr;
    // The base of every merge made by request_config. Tests read it and leave it unchanged.
    ModuleConfig* server_defaults_ = nullptr;
};

// The SOAPLibrary arguments of two nested sections, each in the order written.
struct LibraryCase {
    const char* title;
    std::vector<const char*> outer;
    std::vector<const char*> inner;
    std::vector<std::string> expected;  // the merged list for a request under the inner section
};

class LibraryListTest : public ConfigTest, public ::testing::WithParamInterface<LibraryCase> {};

// Merging appends the inner section's paths to the outer's and drops those already present, so a
// repeated path keeps its first position: outer a, b with inner c, a gives a, b, c.
TEST_P(LibraryListTest, MergedListKeepsOrderWithoutDuplicates)
{
    const LibraryCase& c = GetParam();
    ModuleConfig* merged =
        request_config({section(repeated("SOAPLibrary", c.outer)), section(repeated("SOAPLibrary", c.inner))});
    EXPECT_EQ(paths(merged), c.expected);
    for (int i = 0; i < merged->libraries->entries->nelts; ++i) {
        const LibraryEntry* entry = reinterpret_cast<LibraryEntry**>(merged->libraries->entries->elts)[i];
        // Each merged entry must be a new one: not loaded yet, still marked as a service library,
        // and owned by the request pool although the section's own entry belongs to the module
        // pool.
        EXPECT_EQ(entry->handle, nullptr);
        EXPECT_TRUE(entry->is_service_library);
        EXPECT_EQ(entry->pool, request_pool_);
    }
    EXPECT_FALSE(merged->libraries->loaded);
}

// The title becomes part of the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Sections, LibraryListTest,
    ::testing::Values(LibraryCase{"NoLibraries", {}, {}, {}},
                      LibraryCase{"RepeatedInOneSection", {"C:\\lib\\a.dll", "C:\\lib\\a.dll"}, {}, {"C:\\lib\\a.dll"}},
                      LibraryCase{"RepeatedInNestedSectionKeepsOuterPosition",
                                  {"C:\\lib\\a.dll", "C:\\lib\\b.dll"},
                                  {"C:\\lib\\c.dll", "C:\\lib\\a.dll"},
                                  {"C:\\lib\\a.dll", "C:\\lib\\b.dll", "C:\\lib\\c.dll"}},
                      LibraryCase{"CaseDifferentPathsKeptApart",
                                  {"C:\\lib\\a.dll", "c:\\lib\\A.dll"},
                                  {},
                                  {"C:\\lib\\a.dll", "c:\\lib\\A.dll"}},
                      LibraryCase{"OuterBeforeInner", {"x.dll"}, {"y.dll"}, {"x.dll", "y.dll"}},
                      LibraryCase{"InnerOnly", {}, {"y.dll", "x.dll"}, {"y.dll", "x.dll"}}),
    [](const ::testing::TestParamInfo<LibraryCase>& info) { return std::string(info.param.title); });

TEST_F(ConfigTest, SectionEntriesLiveInTheModulePoolAsWritten)
{
    // A writable array rather than a literal, so the text can be changed once the handler has
    // returned. Had the handler kept the pointer, the path would read "/Xpt/lib/libservice.so".
    char argument[] = "/opt/lib/libservice.so";
    ModuleConfig* config = section({{"SOAPLibrary", argument}});
    argument[1] = 'X';  // httpd's argument text is not kept
    // Fatal on a mismatch, because the next line reads element 0 and needs it to exist.
    ASSERT_EQ(paths(config), std::vector<std::string>{"/opt/lib/libservice.so"});
    const LibraryEntry* entry = reinterpret_cast<LibraryEntry**>(config->libraries->entries->elts)[0];
    // The entry belongs to the module pool even though the handler was given config_pool_ in cmd.
    // The line after checks that repeated calls return one and the same pool.
    EXPECT_EQ(entry->pool, get_module_pool());
    EXPECT_EQ(get_module_pool(), get_module_pool());
}

TEST_F(ConfigTest, AddReportsWhetherAnEntryWasAdded)
{
    ModuleConfig* config = section({});
    EXPECT_TRUE(add_soap_library(config, "a.so", false));
    // Same path, different service flag: the path alone decides what counts as a duplicate, so the
    // call returns false and the flag passed here is dropped.
    EXPECT_FALSE(add_soap_library(config, "a.so", true));
    ASSERT_EQ(paths(config), std::vector<std::string>{"a.so"});
    const LibraryEntry* entry = reinterpret_cast<LibraryEntry**>(config->libraries->entries->elts)[0];
    EXPECT_FALSE(entry->is_service_library);  // the first entry stays as it was
    EXPECT_TRUE(library_list_contains(config->libraries, "a.so"));
    EXPECT_FALSE(library_list_contains(config->libraries, "A.so"));
}

TEST_F(ConfigTest, AddingOrMergingClearsLoaded)
{
    ModuleConfig* config = section({{"SOAPLibrary", "a.so"}});
    // Built by hand, zeroed except for its path, to reach library_list_add directly instead of
    // through add_soap_library.
    LibraryEntry* duplicate = static_cast<LibraryEntry*>(apr_pcalloc(config_pool_, sizeof(LibraryEntry)));
    duplicate->path = "a.so";

    config->libraries->loaded = true;
    // The flag is cleared even though the duplicate is not stored and the count stays at 1.
    library_list_add(config->libraries, duplicate);
    EXPECT_FALSE(config->libraries->loaded);
    EXPECT_EQ(config->libraries->entries->nelts, 1);

    config->libraries->loaded = true;
    // Merging an empty list adds no entry but still clears the flag. A null list, tried below,
    // leaves it set.
    library_list_merge(config->libraries, section({})->libraries);
    EXPECT_FALSE(config->libraries->loaded);

    config->libraries->loaded = true;
    library_list_merge(config->libraries, nullptr);  // nothing to merge: nothing changes
    EXPECT_TRUE(config->libraries->loaded);
}

TEST_F(ConfigTest, MergedListStartsUnloadedWithItsOwnInterface)
{
    ModuleConfig* outer = section({{"SOAPLibrary", "a.so"}});
    LibraryEntry* entry = reinterpret_cast<LibraryEntry**>(outer->libraries->entries->elts)[0];
    // Any non-null address will do as a handle, since nothing in this test loads or calls through
    // it.
    static int loaded_library;
    entry->handle = &loaded_library;
    outer->libraries->loaded = true;

    // The section's list is marked loaded and has a handle, yet the merged copy must start with
    // neither. Otherwise the loader would skip the entry while the new interface was still empty.
    ModuleConfig* merged = request_config({outer});
    const LibraryEntry* copy = reinterpret_cast<LibraryEntry**>(merged->libraries->entries->elts)[0];
    EXPECT_EQ(copy->handle, nullptr);
    EXPECT_NE(copy, entry);
    EXPECT_FALSE(merged->libraries->loaded);
    ASSERT_NE(merged->libraries->service_interface, nullptr);
    EXPECT_NE(merged->libraries->service_interface, outer->libraries->service_interface);
    const ServiceInterface empty{};
    // Compares the whole structure at once, so a slot carried over from the outer section would
    // show whichever one it was.
    EXPECT_EQ(memcmp(merged->libraries->service_interface, &empty, sizeof empty), 0);
}

struct PrimaryFlagCase {
    const char* title;
    std::vector<const char*> outer;
    std::vector<const char*> inner;
    bool outer_flag;   // the outer section's own record
    bool merged_flag;  // what a request under the inner section sees
};

class PrimaryFlagTest : public ConfigTest, public ::testing::WithParamInterface<PrimaryFlagCase> {};

// The flag starts true, and any argument other than "true", in whatever case, clears it for good.
// Within a section "false" then "true" stays false. Across sections the result is true only if
// both are: outer true with inner "0" gives false, and so does outer false with inner true.
TEST_P(PrimaryFlagTest, IsPrimaryNodeOnlyClears)
{
    const PrimaryFlagCase& c = GetParam();
    ModuleConfig* outer = section(repeated("IsPrimaryNode", c.outer));
    EXPECT_EQ(outer->is_primary_node, c.outer_flag);
    EXPECT_EQ(request_config({outer, section(repeated("IsPrimaryNode", c.inner))})->is_primary_node, c.merged_flag);
}

INSTANTIATE_TEST_SUITE_P(Values, PrimaryFlagTest,
                         ::testing::Values(PrimaryFlagCase{"Unset", {}, {}, true, true},
                                           PrimaryFlagCase{"UpperCaseTrue", {"TRUE"}, {}, true, true},
                                           PrimaryFlagCase{"MixedCaseTrue", {"True"}, {"tRUE"}, true, true},
                                           PrimaryFlagCase{"Yes", {"yes"}, {}, false, false},
                                           PrimaryFlagCase{"FalseThenTrue", {"false", "true"}, {}, false, false},
                                           PrimaryFlagCase{"OuterFalseInnerTrue", {"false"}, {"true"}, false, false},
                                           PrimaryFlagCase{"InnerFalse", {"true"}, {"0"}, true, false}),
                         [](const ::testing::TestParamInfo<PrimaryFlagCase>& info) {
                             return std::string(info.param.title);
                         });

// Within one section the last PrimaryNode wins. Between sections nothing is inherited, unlike the
// library list: an inner section that names no node gives null, even under an outer one that does.
TEST_F(ConfigTest, PrimaryNodeIsTheInnerSectionsOwn)
{
    ModuleConfig* outer = section({{"PrimaryNode", "first"}, {"PrimaryNode", "node-a"}});
    EXPECT_STREQ(outer->primary_node, "node-a");

    EXPECT_EQ(request_config({outer, section({})})->primary_node, nullptr);

    ModuleConfig* inner = section({{"PrimaryNode", "node-b"}});
    ModuleConfig* merged = request_config({outer, inner});
    EXPECT_STREQ(merged->primary_node, "node-b");
    // Shared with the section, whose text lives as long as the module pool: a request's merge makes
    // no copy of it there.
    EXPECT_EQ(merged->primary_node, inner->primary_node);
}

TEST_F(ConfigTest, ErrorLogLocationIsSetOnEveryCreationAndNoMerge)
{
    // The counter runs for the whole process and earlier fixtures have already raised it, so the
    // test compares differences: two creations make before + 2, and the merges must leave it
    // there.
    const int before = vcFile::errorLogLocationCalls();
    void* dir = gsoap_create_dir_config(config_pool_, nullptr);
    void* server = gsoap_create_server_config(config_pool_, nullptr);
    EXPECT_EQ(vcFile::errorLogLocationCalls(), before + 2);
    gsoap_merge_dir_config(request_pool_, server_defaults_, dir);
    gsoap_merge_server_config(config_pool_, server_, server);
    EXPECT_EQ(vcFile::errorLogLocationCalls(), before + 2);
    // create_module_config itself is the plain record.
    ModuleConfig* plain = create_module_config(config_pool_);
    EXPECT_EQ(vcFile::errorLogLocationCalls(), before + 2);
    EXPECT_TRUE(plain->is_primary_node);
    EXPECT_EQ(plain->primary_node, nullptr);
    EXPECT_EQ(plain->libraries->entries->nelts, 0);
    EXPECT_EQ(plain->libraries->pool, config_pool_);
}

TEST_F(ConfigTest, RequestBytesInFlightTakeBinaryUnits)
{
    // K, M and G are powers of 1024 in either case: "3m" is 3 * 1048576 = 3145728. A bare number
    // is in bytes. "2G" is 2147483648, one more than a signed 32-bit value holds, so the table
    // needs a 64-bit long.
    const std::pair<const char*, long> cases[] = {
        {"0", 0}, {"4096", 4096}, {"1K", 1024}, {"256M", 256L << 20}, {"2G", 2L << 30}, {"3m", 3L << 20},
    };
    for (const auto& [text, bytes] : cases)
        EXPECT_EQ(section({{"SOAPMaxRequestBytesInFlight", text}})->limits.max_bytes_in_flight, bytes) << text;
    // Unset at every scope: no bound.
    EXPECT_EQ(effective_max_bytes_in_flight(request_config({section({})})->limits), 0);
}

TEST_F(ConfigTest, RelayTargetsAreNoneUnlessASectionNamesThem)
{
    // Unset everywhere: no target.
    const char* none = effective_relay_targets(request_config({section({})})->limits);
    EXPECT_FALSE(relay_target_allowed(none, "127.0.0.1", 8080));

    // Repeating the directive adds to the targets: both hosts named here are accepted below. The
    // mixed-case name checks that host names compare without regard to case.
    ModuleConfig* outer = section(repeated("SOAPRelayTargets", {"Replies.Example:8080", "127.0.0.1:9"}));
    const char* targets = effective_relay_targets(request_config({outer, section({})})->limits);
    const struct {
        const char* host;
        int port;
        bool allowed;
    } cases[] = {
        {"replies.example", 8080, true},
        {"REPLIES.example", 8080, true},
        {"127.0.0.1", 9, true},
        {"replies.example", 8081, false},
        {"127.0.0.1", 90, false},
        {"127.0.0.10", 9, false},
        {"127.0.0", 9, false},
        {"", 9, false},
        {"replies.example:8080", 8080, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(relay_target_allowed(targets, c.host, c.port), c.allowed) << c.host << ":" << c.port;
    // A nested section turns them off again.
    const char* inner =
        effective_relay_targets(request_config({outer, section({{"SOAPRelayTargets", "none"}})})->limits);
    EXPECT_FALSE(relay_target_allowed(inner, "127.0.0.1", 9));

    // No port, a port out of range, a URL: refused as the configuration is read.
    for (const char* wrong :
         {"replies.example", "replies.example:0", "replies.example:65536", "http://a:80/x", ":80"}) {
        // Calls the handler directly, because section() would report the expected error text as a
        // failure. Each value gets a new record, so one refusal cannot affect the next.
        cmd_parms cmd{};
        cmd.pool = config_pool_;
        cmd.cmd = find_directive("SOAPRelayTargets");
        void* config = gsoap_create_dir_config(config_pool_, nullptr);
        EXPECT_NE(set_soap_relay_targets(&cmd, config, wrong), nullptr) << wrong;
    }
}

// The two merges below take the same pair of records and differ only in the pool passed:
// config_pool_ gives a shared list, the request pool a private one.
TEST_F(ConfigTest, OnlyRequestTimeMergesArePrivate)
{
    ModuleConfig* dir = section({{"SOAPLibrary", "a.so"}});
    EXPECT_TRUE(server_->libraries->shared);
    EXPECT_TRUE(dir->libraries->shared);
    // A virtual host's defaults are merged while the configuration is read, and then serve many requests.
    auto* vhost = static_cast<ModuleConfig*>(gsoap_merge_dir_config(config_pool_, server_defaults_, dir));
    EXPECT_TRUE(vhost->libraries->shared);
    EXPECT_FALSE(request_config({dir})->libraries->shared);
}

}  // namespace
