#include "host/CapabilityProbe.h"

#include "protocol/Emit.h"
#include "protocol/Events.h"

#include "runtime/RunToEnd.h"

#include <algorithm>
#include <exception>

namespace brisvale::host {

using namespace brisvale::protocol;

namespace {

std::string authorizationName(consumers::AuthorizationStatus status) {
    switch (static_cast<int>(status)) {
        case 0: return "not-determined";
        case 1: return "denied";
        case 2: return "restricted";
        case 3: return "granted";
        default: return "unknown";
    }
}

bool recognizesOnDevice(consumers::SpeechService& service, const std::string& locale) {
    auto recognizer = service.recognizer(locale);
    return recognizer && recognizer->supportsOnDeviceRecognition();
}

// Whether the audio server can be reached and has a sink whose monitor can be
// recorded. The operation runs to its end on this thread.
bool systemAudioCapturable(capture::AudioPlatform& platform) {
    try {
        return !runtime::runToEnd(platform.shareableDisplays()).empty();
    } catch (...) {
        return false;  // no server, or no sink to record
    }
}

}  // namespace

void reportCapabilities(consumers::SpeechService& service, const std::string& language) {
    const std::string authorization = authorizationName(service.authorizationStatus());
    const bool onDevice = recognizesOnDevice(service, language);

    std::vector<std::string> audioLanguages;
    for (const auto& locale : service.supportedLocales()) {
        if (!recognizesOnDevice(service, locale)) continue;
        std::string tag = locale;
        std::replace(tag.begin(), tag.end(), '_', '-');
        audioLanguages.push_back(std::move(tag));
    }
    std::sort(audioLanguages.begin(), audioLanguages.end());  // byte order, as code points for these tags

    emit(events::capabilities({.onDevice = onDevice,
                               .audioLanguages = std::move(audioLanguages),
                               .language = language,
                               .authorization = authorization}));
}

void requestScreenPermission(capture::AudioPlatform& platform) {
    emit(events::screenPermission(systemAudioCapturable(platform)));
}

void requestSpeechPermission(consumers::SpeechService& service, const std::string& language,
                             std::function<void(int)> exitProcess) {
    service.requestAuthorization([&service, language, exitProcess = std::move(exitProcess)](consumers::AuthorizationStatus) {
        // The report reads the status anew, so it shows the answer.
        reportCapabilities(service, language);
        exitProcess(0);
    });
}

}  // namespace brisvale::host
