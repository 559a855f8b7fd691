// Placeholder until the PocketSphinx recogniser lands.
#include "consumers/pocketsphinx/PocketSphinxService.h"

namespace brisvale::consumers::pocketsphinx {

namespace {
class NoSpeechService final : public SpeechService {
    AuthorizationStatus authorizationStatus() override { return AuthorizationStatus::Authorized; }
    void requestAuthorization(std::function<void(AuthorizationStatus)> handler) override { handler(AuthorizationStatus::Authorized); }
    std::vector<std::string> supportedLocales() override { return {}; }
    std::shared_ptr<SpeechRecognizer> recognizer(const std::string&) override { return nullptr; }
};
}  // namespace

std::shared_ptr<SpeechService> makePocketSphinxService() { return std::make_shared<NoSpeechService>(); }

}  // namespace brisvale::consumers::pocketsphinx
