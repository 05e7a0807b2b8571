// A function no build of the library exports: a library that exports it differs from the one the
// tools were linked with.
extern "C" __attribute__((visibility("default"))) int vel_compare_test_extra() { return 1; }
