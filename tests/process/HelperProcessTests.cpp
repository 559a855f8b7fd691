// brisvale-audio driven as the host drives it, with no audio server reachable.
#include "support/Process.h"
#include "support/ProcessMemory.h"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNoServer{"PULSE_SERVER=unix:/nonexistent/brisvale-test", "XDG_RUNTIME_DIR=/nonexistent"};
constexpr const char* kSourceError =
    R"({"message":"Choose one audio source per helper: --source me or --source them.","type":"error"})";

std::vector<std::string> helper(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BRISVALE_AUDIO_BINARY);
    return arguments;
}

struct SourceCase {
    std::string name;
    std::vector<std::string> arguments;
};

class InvalidSource : public ::testing::TestWithParam<SourceCase> {};

TEST_P(InvalidSource, WritesOnlyTheErrorAndExitsWithOne) {
    const auto done = runToEnd(helper(GetParam().arguments), "", 20s, kNoServer);
    EXPECT_EQ(done.status, 1);
    EXPECT_EQ(done.out, std::string(kSourceError) + "\n");
    EXPECT_EQ(done.err, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, InvalidSource,
                         ::testing::Values(SourceCase{"NoArguments", {}}, SourceCase{"SourceLast", {"--source"}},
                                           SourceCase{"UpperCase", {"--source", "ME"}},
                                           SourceCase{"Unknown", {"--source", "both", "--pcm"}},
                                           SourceCase{"EqualsForm", {"--source=me"}}),
                         [](const ::testing::TestParamInfo<SourceCase>& c) { return c.param.name; });

TEST(HelperProcess, ListDevicesWinsOverEverythingAndPrintsAnEmptyListWithoutAServer) {
    const auto done = runToEnd(helper({"--source", "bad", "--list-devices", "--probe"}), "", 20s, kNoServer);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "[]\n");
    EXPECT_EQ(done.err, "");
}

TEST(HelperProcess, ProbeRunsAloneAndEchoesTheLanguageVerbatim) {
    const auto done = runToEnd(helper({"--request-screen-permission", "--probe", "--language", "en_GB"}), "", 20s, kNoServer);
    EXPECT_EQ(done.status, 0);
    const auto events = parseEvents(done.out);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["type"], "capabilities");
    EXPECT_EQ(events[0]["language"], "en_GB");
    EXPECT_EQ(events[0]["screenPermissionRequest"], true);
    EXPECT_EQ(done.err, "");
}

TEST(HelperProcess, ConfiguredInputClosedAtOnceEndsQuietly) {
    const auto done = runToEnd(helper({"--source", "me", "--configured-input"}), "", 20s, kNoServer);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "");
}

struct ConfigurationCase {
    std::string name;
    std::string input;
    std::string messagePrefix;
};

class RejectedConfiguration : public ::testing::TestWithParam<ConfigurationCase> {};

TEST_P(RejectedConfiguration, IsReportedAndNothingElseHappens) {
    const auto& c = GetParam();
    const auto done = runToEnd(helper({"--configured-input", "--source", "them"}), c.input, 30s, kNoServer);
    EXPECT_EQ(done.status, 1);
    const auto events = parseEvents(done.out);
    ASSERT_EQ(events.size(), 1u) << done.out;  // the session never started: no "stopped"
    EXPECT_EQ(events[0]["type"], "error");
    EXPECT_EQ(events[0]["message"].get<std::string>().rfind(c.messagePrefix, 0), 0u) << events[0]["message"];
    EXPECT_EQ(done.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedConfiguration,
    ::testing::Values(
        ConfigurationCase{"StopIsNotJson", "stop\n", "Invalid speech configuration: The data is not in the correct format: parse error at line 1, column 1: "},
        ConfigurationCase{"WrongType", R"({"type":"Configure","phrases":[]})" "\n",
                          "Invalid speech configuration: Invalid speech configuration."},
        ConfigurationCase{"BadPhraseWithCrLf", "{\"type\":\"configure\",\"phrases\":[\"a\\tb\"]}\r\n",
                          "Invalid speech configuration: Speech vocabulary must contain short, nonempty phrases."},
        ConfigurationCase{"OneByteTooLarge", std::string(40001, ' ') + "\n",
                          "Invalid speech configuration: Speech configuration is too large."}),
    [](const ::testing::TestParamInfo<ConfigurationCase>& c) { return c.param.name; });

TEST(HelperProcess, AHugeConfigurationLineIsRejectedWithBoundedMemory) {
    Process process(helper({"--source", "me", "--configured-input"}), {kNoServer});
    const std::string block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) process.write(block);  // 256 MiB, no line feed
    if (kMeasuresMemory) {
        const long peak = peakResidentKiB(process.pid());
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 64 * 1024) << "peak resident KiB while reading a 256 MiB line";
    }
    process.closeStdin();
    const auto event = process.readEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["message"], "Invalid speech configuration: Speech configuration is too large.");
    EXPECT_EQ(process.wait(), 1);
}

class SignalWhileConfiguring : public ::testing::TestWithParam<int> {};

TEST_P(SignalWhileConfiguring, StopsTheUnstartedSessionAndExitsWithZero) {
    Process process(helper({"--source", "me", "--configured-input"}), {kNoServer});
    ASSERT_TRUE(waitUntilCatches(process.pid(), GetParam()));
    process.signal(GetParam());
    EXPECT_EQ(process.wait(), 0);
    const auto events = parseEvents(process.readRemainingOutput());
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].dump(), R"({"active":false,"level":0,"ready":false,"speaker":"me","type":"source"})");
    EXPECT_EQ(events[1]["speaker"], "them");
    EXPECT_EQ(events[2].dump(), R"({"type":"stopped"})");
    EXPECT_EQ(process.readStderr(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileConfiguring, ::testing::Values(SIGTERM, SIGINT));

TEST(HelperProcess, AStartThatFailsReportsThenStopsAndExitsWithOne) {
    // No server: the connection fails at the microphone step, before any consumer.
    // Standard input stays open, so no stop request races with the failure.
    Process process(helper({"--source", "me", "--pcm"}), {kNoServer});
    const auto error = process.readEvent();
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["type"], "error");
    EXPECT_FALSE((*error)["message"].get<std::string>().empty());
    const auto rest = parseEvents(process.readRemainingOutput());
    ASSERT_EQ(rest.size(), 3u);
    EXPECT_EQ(rest[0]["speaker"], "me");
    EXPECT_EQ(rest[1]["speaker"], "them");
    EXPECT_EQ(rest[2]["type"], "stopped");
    EXPECT_EQ(process.wait(), 1);
    EXPECT_EQ((*error)["message"], "Connection refused");
}

TEST(HelperProcess, AHostThatClosesItsOutputEndsTheHelperWithoutASignal) {
    Process process(helper({"--source", "me", "--configured-input"}), {kNoServer});
    ASSERT_TRUE(waitUntilCatches(process.pid(), SIGTERM));
    process.closeStdout();
    process.signal(SIGTERM);  // the stop writes its final events into a closed pipe
    EXPECT_EQ(process.wait(), 1);
    EXPECT_EQ(process.readStderr(), "");
}

TEST(HelperProcess, CopesWithStandardDescriptorsClosedAtStart) {
    const std::string binary = BRISVALE_AUDIO_BINARY;
    // Input closed: end of input before the configuration line.
    auto done = runToEnd({"/bin/sh", "-c", "exec \"$0\" --source me --configured-input <&-", binary}, "", 20s, kNoServer);
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "");
    // Output and error closed: nothing to write to, yet a clean end.
    done = runToEnd({"/bin/sh", "-c", "exec \"$0\" --source me >&- 2>&-", binary}, "", 20s, kNoServer);
    EXPECT_TRUE(done.status == 0 || done.status == 1) << done.status;
}

}  // namespace
}  // namespace brisvale::testing
