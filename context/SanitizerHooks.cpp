// Sanitizer builds only: libraries below cairo and Poppler keep caches until
// the process ends, which LeakSanitizer would report, and some only sometimes:
// - fontconfig and FreeType, for text;
// - Poppler's colour profiles and what Little CMS builds for them.
// Each is named by its library or function: a leak whose allocation passes
// through none of them is still reported.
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
