// A library with neither entry.
extern "C" __attribute__((visibility("default"))) int bkp_something_else() { return 0; }
