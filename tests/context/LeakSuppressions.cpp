// Sanitizer builds only: libraries below cairo and Poppler (loaded for the
// fixtures and the survey) keep caches until the process ends, which
// LeakSanitizer would report: the same libraries as the program names.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libfreetype.so\n"
           "leak:make_GfxLCMSProfilePtr\n"
           "leak:liblcms2.so\n";
}
// Standard error carries the failure line alone, also in these builds.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }
#endif
