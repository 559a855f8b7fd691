#include "Modules.h"

#include "ContextError.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>

#ifndef BRISVALE_MODULE_DIR
#error "BRISVALE_MODULE_DIR: the folder of the installed modules"
#endif

namespace brisvale::context {

namespace {

struct ModuleCloser {
    void operator()(void* handle) const { dlclose(handle); }
};

std::string programFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/'));
}

// The module beside the program (a build tree), else the one installed in the
// module folder fixed at configure time; null when neither loads.
void* openModule(const char* file) {
    for (const std::string& folder : {programFolder(), std::string(BRISVALE_MODULE_DIR)}) {
        if (void* handle = dlopen((folder + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    }
    return nullptr;
}

// Loads the module once for the process and returns its entry point, or null.
void* entryPoint(const char* file, const char* symbol) {
    static std::mutex mutex;
    static std::unique_ptr<void, ModuleCloser> modules[2];
    std::lock_guard lock(mutex);
    auto& module = modules[std::string_view(file).find("ocr") != std::string_view::npos ? 0 : 1];
    if (!module) module.reset(openModule(file));
    return module ? dlsym(module.get(), symbol) : nullptr;
}

}  // namespace

std::unique_ptr<Recognizer> makeRecognizer() {
    auto make = reinterpret_cast<BrisvaleMakeRecognizer>(
        entryPoint("libbrisvale-context-ocr.so", "brisvaleMakeRecognizer"));
    if (!make) throw ContextError::service("Text recognition is unavailable: its module could not be loaded.");
    return std::unique_ptr<Recognizer>(make());
}

Bitmap readImageFile(std::string_view bytes, double maxSide, const char* programName) {
    auto read = reinterpret_cast<BrisvaleReadImageFile>(
        entryPoint("libbrisvale-context-images.so", "brisvaleReadImageFile"));
    if (!read) throw ContextError::service("Image decoding is unavailable: its module could not be loaded.");
    Bitmap bitmap;
    read(bytes, maxSide, programName, bitmap);
    return bitmap;
}

}  // namespace brisvale::context
