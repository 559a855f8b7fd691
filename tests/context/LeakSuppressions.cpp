// Sanitizer builds only: fontconfig (loaded by cairo for the fixtures' text)
// keeps its caches until the process ends, which LeakSanitizer would report.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
// Standard error carries the failure line alone, also in these builds.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
