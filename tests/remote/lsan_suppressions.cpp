// LeakSanitizer's suppressions for the ASan test: the console simulator encodes HEVC with
// libx265, which keeps a few buffers for the life of the process.
extern "C" const char *__lsan_default_suppressions() { return "leak:libx265.so\n"; }
