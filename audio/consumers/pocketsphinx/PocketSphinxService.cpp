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
    explicit PocketSphinxService(std::string modelFolder) : modelFolder_(std::move(modelFolder)) {}

    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::Authorized; }

    void requestAuthorization(std::function<void(AuthorizationStatus)> handler) override {
        if (!handler) return;
        queue_->post([handler = std::move(handler)] { handler(AuthorizationStatus::Authorized); });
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
    const std::shared_ptr<runtime::Queue> queue_ = runtime::makeThreadQueue("bv-speech");
};

}  // namespace

std::string installedModelFolder() { return BRISVALE_POCKETSPHINX_MODELDIR; }

std::shared_ptr<SpeechService> makePocketSphinxService() { return makePocketSphinxService(installedModelFolder()); }

std::shared_ptr<SpeechService> makePocketSphinxService(const std::string& modelFolder) {
    return std::make_shared<PocketSphinxService>(modelFolder);
}

}  // namespace brisvale::consumers::pocketsphinx
