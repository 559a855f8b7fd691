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
std::shared_ptr<consumers::SpeechService> loadModule(runtime::Scheduler& scheduler) {
    for (const std::string& folder : {programFolder(), std::string(BRISVALE_MODULE_DIR)}) {
        void* module = ::dlopen((folder + "/" + kModuleFile).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!module) continue;
        auto make = reinterpret_cast<BrisvaleMakeSpeechService>(::dlsym(module, "brisvaleMakeSpeechService"));
        std::shared_ptr<consumers::SpeechService> service;
        if (make) make(scheduler, service);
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
    MissingSpeechService(bool offersRecognizers, runtime::Scheduler& scheduler)
        : offersRecognizers_(offersRecognizers), answers_(scheduler.makeSerialQueue("speech-authorization")) {}

    consumers::AuthorizationStatus authorizationStatus() override { return consumers::AuthorizationStatus::Authorized; }

    void requestAuthorization(std::function<void(consumers::AuthorizationStatus)> handler) override {
        if (!handler) return;
        // Posted, not called: a caller may hold a lock of its own that the
        // handler takes.
        answers_->post([handler = std::move(handler)] { handler(consumers::AuthorizationStatus::Authorized); });
    }

    std::vector<std::string> supportedLocales() override { return {}; }

    std::shared_ptr<consumers::SpeechRecognizer> recognizer(const std::string&) override {
        if (!offersRecognizers_) return nullptr;
        return std::make_shared<UnavailableRecognizer>();
    }

private:
    const bool offersRecognizers_;
    // The answer comes on a strand of the scheduler's workers, as the real service's does.
    const std::shared_ptr<runtime::Queue> answers_;
};

}  // namespace

std::shared_ptr<consumers::SpeechService> loadSpeechService(SpeechUse use, runtime::Scheduler& scheduler) {
    static std::once_flag loaded;
    static std::shared_ptr<consumers::SpeechService>* service = nullptr;
    std::call_once(loaded, [&scheduler] { service = new std::shared_ptr<consumers::SpeechService>(loadModule(scheduler)); });
    if (*service) return *service;
    return std::make_shared<MissingSpeechService>(use != SpeechUse::Probe, scheduler);
}

}  // namespace brisvale::host
