// The one-shot capability modes of brisvale-audio, run as the host runs them.
#include "support/Process.h"

#include <gtest/gtest.h>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The event expected from the binary. In these cases en-US is the only audio language and the
// authorization is granted, so only the language asked for and its onDevice vary.
json capabilities(const std::string& language, bool onDevice, const std::string& authorization = "granted") {
    return {{"type", "capabilities"},  {"onDevice", onDevice},         {"audioLanguages", {"en-US"}},
            {"language", language},    {"authorization", authorization}, {"screenPermissionRequest", true}};
}

TEST(CapabilityProcess, ProbeAndSpeechPermissionReportOneEventAndExitWithZero) {
    struct Case {
        std::vector<std::string> arguments;
        json expected;
    };
    // Without --language the report is about en-US. en_US counts as on the device and is echoed
    // with its underscore, while fr-FR and de-DE are not in the audio languages and give false.
    const std::vector<Case> cases = {
        {{"--probe"}, capabilities("en-US", true)},
        {{"--probe", "--language", "en_US"}, capabilities("en_US", true)},
        {{"--probe", "--language", "fr-FR"}, capabilities("fr-FR", false)},
        {{"--request-speech-permission"}, capabilities("en-US", true)},
        {{"--request-speech-permission", "--language", "de-DE"}, capabilities("de-DE", false)},
    };
    for (const auto& [arguments, expected] : cases) {
        std::vector<std::string> command{BRISVALE_AUDIO_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const Completed run = runToEnd(command, "", 20s);
        SCOPED_TRACE(arguments.front());
        EXPECT_EQ(run.status, 0);
        // The whole list of events is compared, so a second event would fail too.
        EXPECT_EQ(parseEvents(run.out), std::vector<json>{expected});
        EXPECT_EQ(run.err, "");
    }
}

TEST(CapabilityProcess, ScreenPermissionIsRefusedWithoutAnAudioServer) {
    // A server address where nothing listens.
    const Completed run = runToEnd({BRISVALE_AUDIO_BINARY, "--request-screen-permission"}, "", 20s,
                                   {"PULSE_SERVER=unix:/nonexistent/brisvale/native", "XDG_RUNTIME_DIR=/nonexistent"});
    // Being refused is an answer, not a failure of the process: the status stays 0 and granted is
    // false.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(parseEvents(run.out), (std::vector<json>{{{"type", "screen-permission"}, {"granted", false}}}));
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace brisvale::testing
