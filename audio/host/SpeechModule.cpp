#include "host/SpeechModule.h"

#include "consumers/pocketsphinx/SpeechModuleEntry.h"
#include "runtime/Scheduler.h"

#include <dlfcn.h>
#include <unistd.h>

#include <mutex>
#include <string>

namespace brisvale::host {

namespace {

constexpr const char* kModuleFile = "libbrisvale-audio-speech.so";

std::string programFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return ".";
    const std::string program(path, static_cast<std::size_t>(length));
    return program.substr(0, program.rfind('/'));
}

// The module stays loaded until the process exits: its threads may run until then.
std::shared_ptr<consumers::SpeechService> loadModule() {
    for (const std::string& folder : {programFolder(), std::string(BRISVALE_MODULE_DIR)}) {
        void* module = ::dlopen((folder + "/" + kModuleFile).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        auto make = reinterpret_cast<BrisvaleMakeSpeechService>(::dlsym(module, "brisvaleMakeSpeechService"));
        std::shared_ptr<consumers::SpeechService> service;
        if (make) make(service);
        if (service) return service;
        ::dlclose(module);
    }
    return nullptr;
}

class UnavailableRecognizer final : public consumers::SpeechRecognizer {
public:
    bool supportsOnDeviceRecognition() const override { return true; }
    bool isAvailable() const override { return false; }
    std::shared_ptr<consumers::RecognitionRequest> makeRequest(const consumers::RequestOptions&) override {
        return nullptr;
    }
    std::shared_ptr<consumers::RecognitionTask> startTask(std::shared_ptr<consumers::RecognitionRequest>,
                                                          consumers::ResultHandler) override {
        return nullptr;
    }
};

// What the program offers when the module is missing. Linux has no speech
// permission, so the status is authorized as with the real service.
class MissingSpeechService final : public consumers::SpeechService {
public:
    explicit MissingSpeechService(bool offersRecognizers) : offersRecognizers_(offersRecognizers) {}

    consumers::AuthorizationStatus authorizationStatus() override { return consumers::AuthorizationStatus::Authorized; }

    void requestAuthorization(std::function<void(consumers::AuthorizationStatus)> handler) override {
        if (!handler) return;
        queue_->post([handler = std::move(handler)] { handler(consumers::AuthorizationStatus::Authorized); });
    }

    std::vector<std::string> supportedLocales() override { return {}; }

    std::shared_ptr<consumers::SpeechRecognizer> recognizer(const std::string&) override {
        if (!offersRecognizers_) return nullptr;
        return std::make_shared<UnavailableRecognizer>();
    }

private:
    const bool offersRecognizers_;
    // The answer comes on a thread of its own, as the real service's does.
    const std::shared_ptr<runtime::Queue> queue_ = runtime::makeThreadQueue("bv-speech");
};

}  // namespace

std::shared_ptr<consumers::SpeechService> loadSpeechService(SpeechUse use) {
    static std::once_flag loaded;
    static std::shared_ptr<consumers::SpeechService>* service = nullptr;
    std::call_once(loaded, [] { service = new std::shared_ptr<consumers::SpeechService>(loadModule()); });
    if (*service) return *service;
    return std::make_shared<MissingSpeechService>(use != SpeechUse::Probe);
}

}  // namespace brisvale::host
