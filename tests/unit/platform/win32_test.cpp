// The Windows layer: loading libraries with the reason of a failure kept, the environment, ids and
// the per-thread COM apartment count.
#include <stdlib.h>

#include <string>
#include <thread>

#include "helpers.h"
#include "platform/win32.h"

TEST(LoadLibrary, LoadsAndFindsSymbolsAndAnswersRepeatsWithTheSameHandle)
{
    HMODULE module = LoadLibraryA(FIXTURE_ANSWER);
    ASSERT_NE(module, nullptr) << LastLoadErrorText();
    // The handles must be equal, not merely both valid.
    EXPECT_EQ(LoadLibraryA(FIXTURE_ANSWER), module);
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "platform_fixture_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    // A failed lookup reports in three ways: the null result, the error code and a text that names
    // the symbol.
    EXPECT_EQ(GetProcAddress(module, "no_such_symbol"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(std::string(LastLoadErrorText()).find("no_such_symbol"), std::string::npos) << LastLoadErrorText();
}

// Repeated answers come from a small per-thread cache: it must keep libraries and symbols apart, take
// names too long for it, and stay right after its entries have been replaced.
TEST(LoadLibrary, RepeatedLookupsAnswerEachLibrarysOwnSymbol)
{
    using Answer = int (*)();
    // A symbol that isn't found becomes -1, which none of the fixtures' functions is expected to
    // return.
    auto lookup = [](const char* path, const char* name) {
        HMODULE module = LoadLibraryA(path);
        EXPECT_NE(module, nullptr) << LastLoadErrorText();
        auto function = reinterpret_cast<Answer>(GetProcAddress(module, name));
        return function != nullptr ? function() : -1;
    };
    // The two libraries answer 42 and 7 to the short name, 43 and 8 to this one. All four differ,
    // so a wrong number tells which library or name was mixed up.
    const char* long_name = "platform_fixture_answer_under_a_name_longer_than_any_cached_entry_holds";
    // The first round starts without these entries and ends with misses that push entries out, so
    // the later rounds check lookups after replacement.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(lookup(FIXTURE_ANSWER, "platform_fixture_answer"), 42);
        EXPECT_EQ(lookup(FIXTURE_OTHER, "platform_fixture_answer"), 7);
        EXPECT_EQ(lookup(FIXTURE_ANSWER, long_name), 43);
        EXPECT_EQ(lookup(FIXTURE_OTHER, long_name), 8);
        for (int i = 0; i < 20; ++i)  // more misses than the cache has entries
            EXPECT_EQ(GetProcAddress(LoadLibraryA(FIXTURE_OTHER), ("missing_" + std::to_string(i)).c_str()), nullptr);
    }
    // A new thread starts with a cache of its own, and asks for the libraries in the opposite
    // order.
    std::thread([&] {
        EXPECT_EQ(lookup(FIXTURE_OTHER, "platform_fixture_answer"), 7);
        EXPECT_EQ(lookup(FIXTURE_ANSWER, "platform_fixture_answer"), 42);
    }).join();
}

TEST(LoadLibrary, FailuresKeepTheirReasonAndCode)
{
    helpers::TempHome home;
    const std::string text_file = home.path() + "/not-a-library.so";
    helpers::writeFile(text_file, "this is plain text, not ELF\n");
    // An empty reason_part is found in any text, so those cases check only the code here; the test
    // for a non-empty reason in the loop still covers them.
    struct Case {
        std::string path;
        DWORD code;
        std::string reason_part;
    } cases[] = {
        {home.path() + "/missing.so", ERROR_MOD_NOT_FOUND, "No such file"},
        {text_file, ERROR_BAD_EXE_FORMAT, "not-a-library.so"},
        {home.path(), ERROR_BAD_EXE_FORMAT, ""},  // a folder
        {"libplatform-no-such-name.so", ERROR_MOD_NOT_FOUND, "libplatform-no-such-name.so"},
        {FIXTURE_UNRESOLVED, ERROR_PROC_NOT_FOUND, "platform_fixture_nowhere"},
        {"", ERROR_INVALID_PARAMETER, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LoadLibraryA(c.path.c_str()), nullptr) << c.path;
        EXPECT_EQ(GetLastError(), c.code) << c.path << ": " << LastLoadErrorText();
        EXPECT_NE(std::string(LastLoadErrorText()).find(c.reason_part), std::string::npos)
            << c.path << ": " << LastLoadErrorText();
        EXPECT_STRNE(LastLoadErrorText(), "");
    }
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    // The reason is this thread's: another thread's failure leaves it alone.
    std::string mine = LastLoadErrorText();
    std::thread([] { LoadLibraryA("/nonexistent/other.so"); }).join();
    EXPECT_EQ(std::string(LastLoadErrorText()), mine);
    // A later success leaves the last failure in place, as on Windows.
    EXPECT_NE(LoadLibraryA(FIXTURE_ANSWER), nullptr);
    // Since a success doesn't clear the text, callers must judge by the returned handle and read
    // the reason only after a null.
    EXPECT_EQ(std::string(LastLoadErrorText()), mine);
}

TEST(Environment, SetAndRemove)
{
    // An equals sign is fine in the value but refused in the name, as BAD=NAME shows below. U+00E9
    // reaches the environment as the UTF-8 bytes C3 A9.
    EXPECT_TRUE(SetEnvironmentVariableW(W16("PLATFORM_TEST_VAR"), W16("a=b \u00E9")));
    ASSERT_NE(getenv("PLATFORM_TEST_VAR"), nullptr);
    EXPECT_STREQ(getenv("PLATFORM_TEST_VAR"), "a=b \xC3\xA9");
    EXPECT_TRUE(SetEnvironmentVariableW(W16("PLATFORM_TEST_VAR"), nullptr));
    EXPECT_EQ(getenv("PLATFORM_TEST_VAR"), nullptr);
    EXPECT_TRUE(SetEnvironmentVariableW(W16("PLATFORM_TEST_VAR"), nullptr));  // absent already: fine
    EXPECT_FALSE(SetEnvironmentVariableW(W16("BAD=NAME"), W16("x")));
    EXPECT_FALSE(SetEnvironmentVariableW(W16(""), W16("x")));
    // The code checked is that of the last call, the one with the empty name.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(Ids, ProcessAndThread)
{
    EXPECT_EQ(GetCurrentProcessId(), static_cast<DWORD>(getpid()));
    DWORD main_thread = GetCurrentThreadId();
    DWORD other = 0;
    std::thread([&] { other = GetCurrentThreadId(); }).join();
    // 0 is the starting value, so this shows that the thread really stored an id.
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, main_thread);
}

TEST(Com, ApartmentCountIsPerThread)
{
    ASSERT_EQ(CoApartmentDepth(), 0);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    // S_FALSE is a success too: it raises the count from 1 to 2 and needs its own CoUninitialize,
    // hence the two calls below.
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_TRUE(SUCCEEDED(S_FALSE));
    EXPECT_EQ(CoApartmentDepth(), 2);
    // The new thread starts at 0 while this one stands at 2, and its own pair of calls leaves that
    // 2 alone.
    std::thread([] {
        EXPECT_EQ(CoApartmentDepth(), 0);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CoUninitialize();
    }).join();
    CoUninitialize();
    CoUninitialize();
    EXPECT_EQ(CoApartmentDepth(), 0);
    CoUninitialize();  // outside: nothing happens
    EXPECT_EQ(CoApartmentDepth(), 0);
    // S_OK again shows that the surplus CoUninitialize did not push the count below 0.
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    CoUninitialize();
}
