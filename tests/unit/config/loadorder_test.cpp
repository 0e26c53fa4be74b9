// A library that needs another one, listed before it. A binary of its own: once B is in the process,
// A loads at the first try, so this has to be the first load of either.
#include "loader_fixtures.h"

namespace loader_test {
namespace {

::testing::Environment* const apr_environment = ::testing::AddGlobalTestEnvironment(new AprEnvironment);

TEST_F(LoaderTest, DependentLibraryLoadsInTheSweepAfterItsDependency)
{
    const std::string a = fixture("a"), b = fixture("b");
    ASSERT_EQ(dlopen(b.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "B must not be loaded yet";
    LibraryList* list = request_list({a, b});

    EXPECT_EQ(load(list), nullptr);
    // Sweep 1: A fails, B loads; sweep 2: A loads; sweep 3 tries nothing.
    EXPECT_EQ(recorder().take(), (std::vector<std::string>{a, b, a}));
    EXPECT_TRUE(list->loaded);

    FixtureSymbols sa("a"), sb("b");
    ASSERT_NE(sa.init_calls, nullptr);
    ASSERT_NE(sb.init_calls, nullptr);
    EXPECT_EQ(sa.init_calls(), 1);
    EXPECT_EQ(sb.init_calls(), 1);
    EXPECT_EQ(list->service_interface->soap_init, sa.soap_init);  // A filled it last
    // The library that serves is A, though B comes last in the configuration.
    EXPECT_EQ(std::string(list->serving_library), a);

    // A list of its own, made for the next request, loads both again in one sweep.
    LibraryList* next = request_list({a, b});
    EXPECT_EQ(load(next), nullptr);
    EXPECT_EQ(recorder().take(), (std::vector<std::string>{a, b}));
    EXPECT_EQ(sa.init_calls(), 2);
    EXPECT_EQ(next->service_interface->soap_init, sb.soap_init);
    EXPECT_EQ(std::string(next->serving_library), b);
}

}  // namespace
}  // namespace loader_test
