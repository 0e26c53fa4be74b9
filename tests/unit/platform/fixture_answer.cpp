// A loadable library for the loader's tests.
extern "C" __attribute__((visibility("default"))) int platform_fixture_answer() { return 42; }
