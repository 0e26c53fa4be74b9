// A loadable library for the loader's tests, built twice: the same symbol names, other answers.
#ifndef FIXTURE_ANSWER_VALUE
#define FIXTURE_ANSWER_VALUE 42
#endif
extern "C" __attribute__((visibility("default"))) int platform_fixture_answer()
{
    return FIXTURE_ANSWER_VALUE;
}
extern "C" __attribute__((visibility("default"))) int
platform_fixture_answer_under_a_name_longer_than_any_cached_entry_holds()
{
    return FIXTURE_ANSWER_VALUE + 1;
}
