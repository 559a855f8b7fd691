#include "consumers/pocketsphinx/PocketSphinxService.h"

#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxRecognizer.h"
#include "runtime/Scheduler.h"

#include <mutex>
#include <optional>

namespace brisvale::consumers::pocketsphinx {

namespace {

class PocketSphinxService final : public SpeechService {
public:
    PocketSphinxService(runtime::Scheduler& scheduler, std::string modelFolder)
        : modelFolder_(std::move(modelFolder)), answers_(scheduler.makeSerialQueue("speech-authorization")) {}

    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::Authorized; }

    void requestAuthorization(std::function<void(AuthorizationStatus)> handler) override {
        if (!handler) return;
        // Posted, not called: a caller may hold a lock of its own that the
        // handler takes.
        answers_->post([handler = std::move(handler)] { handler(AuthorizationStatus::Authorized); });
    }

    std::vector<std::string> supportedLocales() override {
        std::vector<std::string> locales;
        for (const auto& model : models()) locales.push_back(model.locale);
        return locales;
    }

    std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) override {
        const std::string wanted = canonicalLocale(locale);
        if (wanted.empty()) return nullptr;
        for (const auto& model : models()) {
            if (model.locale == wanted) return makePocketSphinxRecognizer(model);
        }
        return nullptr;
    }

private:
    // The folder is read once per service.
    const std::vector<ModelFiles>& models() {
        std::lock_guard lock(mutex_);
        if (!models_) models_ = installedModels(modelFolder_);
        return *models_;
    }

    const std::string modelFolder_;
    std::mutex mutex_;
    std::optional<std::vector<ModelFiles>> models_;
    // Linux has no speech permission to ask for: a strand of the scheduler's
    // workers answers, with no thread of its own.
    const std::shared_ptr<runtime::Queue> answers_;
};

}  // namespace

std::string installedModelFolder() { return BRISVALE_POCKETSPHINX_MODELDIR; }

std::shared_ptr<SpeechService> makePocketSphinxService(runtime::Scheduler& scheduler) {
    return makePocketSphinxService(scheduler, installedModelFolder());
}

std::shared_ptr<SpeechService> makePocketSphinxService(runtime::Scheduler& scheduler, const std::string& modelFolder) {
    return std::make_shared<PocketSphinxService>(scheduler, modelFolder);
}

}  // namespace brisvale::consumers::pocketsphinx
