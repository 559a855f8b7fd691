/*
 * Checks the one-shot reports on what the machine can do: speech capabilities, the answer to a
 * speech permission request and whether system audio can be captured. Each test fills a fake
 * speech service or audio platform, creates an EventRecorder, calls the function under test and
 * compares the one event that onlyEvent() takes from the recorder. The recorder is not passed to
 * that function, so it has to exist before the call.
 */
#include "host/CapabilityProbe.h"

#include "protocol/CaptureError.h"
#include "support/EventRecorder.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

namespace brisvale::host {
namespace {

using consumers::AuthorizationStatus;
using nlohmann::json;

// A recognizer that only answers the probe's questions.
class ProbeRecognizer final : public consumers::SpeechRecognizer {
public:
    explicit ProbeRecognizer(bool onDevice) : onDevice_(onDevice) {}
    bool supportsOnDeviceRecognition() const override { return onDevice_; }
    bool isAvailable() const override { return true; }
    std::shared_ptr<consumers::RecognitionRequest> makeRequest(const consumers::RequestOptions&) override { return nullptr; }
    std::shared_ptr<consumers::RecognitionTask> startTask(std::shared_ptr<consumers::RecognitionRequest>,
                                                          consumers::ResultHandler) override {
        return nullptr;
    }

private:
    bool onDevice_;
};

// Locales map to whether their recognizer runs on the device; a locale absent
// from the map has no recognizer. Identifiers are matched exactly.
class ProbeSpeechService final : public consumers::SpeechService {
public:
    AuthorizationStatus status = AuthorizationStatus::NotDetermined;
    std::vector<std::string> locales;
    std::map<std::string, bool> recognizers;
    // Holds the handler instead of calling it, so a test decides when the platform answers. Empty
    // means that nobody has asked yet.
    std::function<void(AuthorizationStatus)> pendingRequest;

    AuthorizationStatus authorizationStatus() override { return status; }
    void requestAuthorization(std::function<void(AuthorizationStatus)> handler) override { pendingRequest = std::move(handler); }
    std::vector<std::string> supportedLocales() override { return locales; }
    std::shared_ptr<consumers::SpeechRecognizer> recognizer(const std::string& locale) override {
        auto found = recognizers.find(locale);
        if (found == recognizers.end()) return nullptr;
        return std::make_shared<ProbeRecognizer>(found->second);
    }
};

json onlyEvent(const testing::EventRecorder& recorder) {
    const auto events = recorder.events();
    // EXPECT_EQ records a wrong count without leaving the function, so the empty case needs its
    // own return: front() on an empty vector is undefined.
    EXPECT_EQ(events.size(), 1u);
    return events.empty() ? json() : events.front();
}

TEST(CapabilityProbe, ReportsEveryKeyForAnOnDeviceLanguage) {
    ProbeSpeechService service;
    service.status = AuthorizationStatus::Authorized;
    service.locales = {"en-US"};
    service.recognizers = {{"en-US", true}};
    testing::EventRecorder recorder;
    reportCapabilities(service, "en-US");
    // Whole objects are compared, so a missing or an extra key fails, while the order of the keys
    // does not matter.
    EXPECT_EQ(onlyEvent(recorder), json::parse(R"({"type":"capabilities","onDevice":true,"audioLanguages":["en-US"],
        "language":"en-US","authorization":"granted","screenPermissionRequest":true})"));
}

TEST(CapabilityProbe, NamesEachAuthorizationStatus) {
    // Raw integers allow values beside 0 to 3: both 4 and -1 must be reported as unknown.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "not-determined"}, {1, "denied"}, {2, "restricted"}, {3, "granted"}, {4, "unknown"}, {-1, "unknown"}};
    for (const auto& [raw, name] : table) {
        ProbeSpeechService service;
        service.status = static_cast<AuthorizationStatus>(raw);
        testing::EventRecorder recorder;
        reportCapabilities(service, "en-US");
        EXPECT_EQ(onlyEvent(recorder)["authorization"], name) << "raw status " << raw;
    }
}

TEST(CapabilityProbe, ListsOnlyOnDeviceLocalesWithHyphensInCodePointOrder) {
    ProbeSpeechService service;
    service.locales = {"fr_FR", "en_US", "de-DE", "zh_Hans_CN", "en_GB", "ja_JP", "a_b"};
    // en_GB runs only on a server; ja_JP has no recognizer at all.
    service.recognizers = {{"fr_FR", true},      {"en_US", true}, {"de-DE", true},
                           {"zh_Hans_CN", true}, {"en_GB", false}, {"a_b", true}};
    testing::EventRecorder recorder;
    reportCapabilities(service, "fr_FR");
    const json event = onlyEvent(recorder);
    // Seven locales go in and five come out, sorted and with each underscore replaced, so
    // zh_Hans_CN gives zh-Hans-CN. The fake matches identifiers exactly, so recognizers must be
    // looked up by the service's own spelling and the hyphens put in only for the report.
    EXPECT_EQ(event["audioLanguages"], json::parse(R"(["a-b","de-DE","en-US","fr-FR","zh-Hans-CN"])"));
    // The requested tag is passed on and echoed unchanged.
    EXPECT_EQ(event["language"], "fr_FR");
    // The fake knows fr_FR but not fr-FR, so a tag rewritten before the lookup would give false
    // here.
    EXPECT_EQ(event["onDevice"], true);
}

TEST(CapabilityProbe, MachineWithoutOnDeviceRecognition) {
    ProbeSpeechService service;
    testing::EventRecorder recorder;
    reportCapabilities(service, "en-US");
    const json event = onlyEvent(recorder);
    EXPECT_EQ(event["audioLanguages"], json::array());
    EXPECT_EQ(event["onDevice"], false);
    EXPECT_EQ(event["screenPermissionRequest"], true);
}

TEST(CapabilityProbe, LanguageWithoutOnDeviceRecognizerIsNotOnDevice) {
    ProbeSpeechService service;
    service.locales = {"en-US", "en-GB"};
    service.recognizers = {{"en-US", true}, {"en-GB", false}};
    // en-GB has a recognizer that is not on the device, while xx-YY and the empty tag have none;
    // the three must look the same in the event apart from the echoed language.
    for (const std::string language : {"en-GB", "xx-YY", ""}) {
        testing::EventRecorder recorder;
        reportCapabilities(service, language);
        const json event = onlyEvent(recorder);
        EXPECT_EQ(event["onDevice"], false) << language;
        EXPECT_EQ(event["language"], language);
        EXPECT_EQ(event["audioLanguages"], json::parse(R"(["en-US"])"));
    }
}

TEST(CapabilityProbe, SpeechPermissionReportsTheAnswerThenExits) {
    ProbeSpeechService service;
    service.locales = {"en-US"};
    service.recognizers = {{"en-US", true}};
    testing::EventRecorder recorder;
    // Optional, so that an exit that has not happened differs from an exit with status 0.
    std::optional<int> exitStatus;
    requestSpeechPermission(service, "en-US", [&](int status) { exitStatus = status; });
    // Nothing happens before the platform answers.
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(exitStatus);
    // Stops the test here if no request was made, as calling an empty std::function throws.
    ASSERT_TRUE(service.pendingRequest);

    // Changed here and in the handler's argument, so the expected event holds whether the report
    // uses that argument or asks the service again.
    service.status = AuthorizationStatus::Denied;  // the user refused
    service.pendingRequest(AuthorizationStatus::Denied);
    const json event = onlyEvent(recorder);
    EXPECT_EQ(event["type"], "capabilities");
    EXPECT_EQ(event["authorization"], "denied");
    // A refusal still ends with status 0; the answer is in the event.
    EXPECT_EQ(exitStatus, 0);
}

// Does nothing; it is here because inputNode() must return a reference to some microphone.
class StubMicrophone final : public capture::MicrophoneInput {
public:
    bool setVoiceProcessingEnabled(bool) override { return false; }
    bool isVoiceProcessingEnabled() const override { return false; }
    runtime::Async<> selectDevice(capture::InputDevice) override { co_return; }
    runtime::Async<std::optional<media::AudioFormat>> outputFormat() override { co_return std::nullopt; }
    void installTap(std::uint32_t, const media::AudioFormat&, TapBlock) override {}
    void removeTap() override {}
    void prepare() override {}
    runtime::Async<> start() override { co_return; }
    void stop() override {}
};

// An audio platform that only lists what can be captured, or fails to.
class DisplayPlatform final : public capture::AudioPlatform {
public:
    std::optional<std::vector<capture::Display>> displays;  // none: the server cannot be reached

    runtime::Async<std::vector<capture::InputDevice>> inputDevices() override {
        co_return std::vector<capture::InputDevice>{};
    }
    runtime::Async<bool> requestMicrophoneAccess() override { co_return true; }
    capture::MicrophoneInput& inputNode() override { return microphone_; }
    runtime::Async<std::vector<capture::Display>> shareableDisplays() override {
        // requestScreenPermission must turn this exception into a refusal instead of letting it
        // out; the unset row of the table below covers it.
        if (!displays) throw PlatformError("Connection refused");
        co_return *displays;
    }
    std::unique_ptr<capture::SystemAudioStream> makeSystemAudioStream(const capture::Display&,
                                                                      const capture::SystemAudioConfiguration&,
                                                                      StreamStopHandler) override {
        return nullptr;
    }

private:
    StubMicrophone microphone_;
};

TEST(ScreenPermission, GrantedOnlyWhenSomethingCanBeCaptured) {
    // An empty list and an unset one lead to the same event, so a reachable server with nothing to
    // capture counts as a refusal too.
    const std::vector<std::pair<std::optional<std::vector<capture::Display>>, bool>> table = {
        {std::vector<capture::Display>{{"spk", "spk.monitor"}}, true},
        {std::vector<capture::Display>{{"spk", "spk.monitor"}, {"hdmi", "hdmi.monitor"}}, true},
        {std::vector<capture::Display>{}, false},
        {std::nullopt, false},
    };
    for (const auto& [displays, granted] : table) {
        DisplayPlatform platform;
        platform.displays = displays;
        testing::EventRecorder recorder;
        requestScreenPermission(platform);
        EXPECT_EQ(onlyEvent(recorder), (json{{"type", "screen-permission"}, {"granted", granted}}));
    }
}

}  // namespace
}  // namespace brisvale::host
