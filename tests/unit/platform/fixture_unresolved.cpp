// A library that needs a function nothing provides: loading it with RTLD_NOW fails.
extern "C" int platform_fixture_nowhere();
extern "C" __attribute__((visibility("default"))) int platform_fixture_calls_nowhere()
{
    return platform_fixture_nowhere();
}
