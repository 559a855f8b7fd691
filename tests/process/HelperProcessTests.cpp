// brisvale-audio driven as the host drives it, with no audio server reachable.
#include "support/AudioServer.h"
#include "support/HandshakeOnlyServer.h"
#include "support/Process.h"
#include "support/ProcessMemory.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>
#include <variant>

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
    const auto message = events[0]["message"].get<std::string>();
    EXPECT_EQ(message.rfind(c.messagePrefix, 0), 0u) << message;
    EXPECT_LE(message.size(), 240u) << "the message must stay short and never echo the line";
    EXPECT_EQ(done.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RejectedConfiguration,
    ::testing::Values(
        ConfigurationCase{"StopIsNotJson", "stop\n", "Invalid speech configuration: The data is not in the correct format: parse error at line 1, column 1: "},
        ConfigurationCase{"WrongType", R"({"type":"Configure","phrases":[]})" "\n",
                          "Invalid speech configuration: Invalid speech configuration."},
        ConfigurationCase{"BadPhraseWithCrLf", "{\"type\":\"configure\",\"phrases\":[\"a\\tb\"]}\r\n",
                          "Invalid speech configuration: Speech vocabulary must contain short, nonempty phrases: phrase 1 contains a control or format character."},
        ConfigurationCase{"OneByteTooLarge", std::string(40001, ' ') + "\n",
                          "Invalid speech configuration: Speech configuration is too large."},
        // A NUL byte once ended the text for the decoder, which then accepted the line.
        ConfigurationCase{"NulAfterAValidObject", std::string(R"({"type":"configure","phrases":[]})") + '\0' + "junk\n",
                          "Invalid speech configuration: The data is not in the correct format: a NUL byte"},
        // Once written without a trace: the decoder quoted the bad byte.
        ConfigurationCase{"NotUtf8", "{\"type\":\"configure\",\"phrases\":[\"a\xff\"]}\n",
                          "Invalid speech configuration: The data is not in the correct format: parse error"},
        // Once a 30,000-character message quoting the whole phrase.
        ConfigurationCase{"UnterminatedLongPhrase",
                          R"({"type":"configure","phrases":[")" + std::string(30000, 'k') + "\n",
                          "Invalid speech configuration: The data is not in the correct format: parse error"}),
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

INSTANTIATE_TEST_SUITE_P(Signals, SignalWhileConfiguring, ::testing::Values(SIGTERM, SIGINT),
                         [](const ::testing::TestParamInfo<int>& testInfo) {
                             return std::string(testInfo.param == SIGTERM ? "Sigterm" : "Sigint");
                         });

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
    EXPECT_EQ((*error)["message"], "No audio server answered (PulseAudio or PipeWire): Connection refused. Check that "
                                   "the desktop session's sound service is running, then try again.");
}

// A signal while the helper waits for its configuration line, and right after
// it a line that is rejected, or the end of input: whichever the helper takes
// first decides the run, and the other changes nothing. Either the stop of a
// session that never started ("source" twice, "stopped", status 0), or what
// the line or the end of input gives alone.
class SignalThenConfigurationInput : public ::testing::TestWithParam<bool> {};  // true: a rejected line

TEST_P(SignalThenConfigurationInput, OneOfThemDecidesTheRun) {
    std::signal(SIGPIPE, SIG_IGN);  // the line may reach a helper that has ended
    constexpr int kRounds = 12;
    std::vector<std::unique_ptr<Process>> helpers;
    for (int round = 0; round < kRounds; ++round) {
        helpers.push_back(std::make_unique<Process>(helper({"--source", "me", "--pcm", "--configured-input"}),
                                                    Process::Options{kNoServer}));
    }
    for (auto& process : helpers) {
        ASSERT_TRUE(waitUntilCatches(process->pid(), SIGTERM));
        process->signal(SIGTERM);
        if (GetParam()) {
            process->write("garbage\n");
        } else {
            process->closeStdin();
        }
    }
    int stopped = 0;
    for (auto& process : helpers) {
        const auto events = parseEvents(process->readRemainingOutput());
        const auto status = process->wait();
        ASSERT_TRUE(status);
        std::string types;
        for (const auto& event : events) types += event["type"].get<std::string>() + " ";
        if (types == "source source stopped ") {
            ++stopped;
            EXPECT_EQ(*status, 0);
        } else if (GetParam()) {
            EXPECT_EQ(types, "error ");
            EXPECT_EQ(*status, 1) << types;
        } else {
            EXPECT_EQ(types, "");
            EXPECT_EQ(*status, 0) << types;
        }
        EXPECT_EQ(process->readStderr(), "");
    }
    std::cout << "[measured] " << stopped << " of " << kRounds << " runs ended by the signal's stop\n";
}

INSTANTIATE_TEST_SUITE_P(Inputs, SignalThenConfigurationInput, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& testInfo) {
                             return std::string(testInfo.param ? "RejectedLine" : "EndOfInput");
                         });

// However a failure's own stop and the host's stop requests interleave, the
// helper ends with its final events, "stopped" last, and status 1 after an "error".
struct StopOrderCase {
    std::string name;
    bool afterError;                   // the host waits for the "error" before its requests
    std::vector<std::string> requests;  // "stop", "close", "SIGTERM" or "SIGINT", in this order
};

class StopAfterFailure : public ::testing::TestWithParam<StopOrderCase> {};

TEST_P(StopAfterFailure, StoppedComesLastAndTheStatusFollowsTheError) {
    std::signal(SIGPIPE, SIG_IGN);  // a request may reach a helper that has ended
    // Several rounds at once: the host's request meets the failure's stop at
    // different moments of it.
    constexpr int kRounds = 12;
    std::vector<std::unique_ptr<Process>> helpers;
    for (int round = 0; round < kRounds; ++round) {
        helpers.push_back(std::make_unique<Process>(helper({"--source", "me", "--pcm"}), Process::Options{kNoServer}));
    }
    for (auto& process : helpers) {
        if (GetParam().afterError) {
            ASSERT_TRUE(process->waitForEvent("error"));
        }
        for (const auto& request : GetParam().requests) {
            if (request == "stop") {
                process->write("stop\n");
            } else if (request == "close") {
                process->closeStdin();
            } else {
                const int signal = request == "SIGTERM" ? SIGTERM : SIGINT;
                ASSERT_TRUE(waitUntilCatches(process->pid(), signal));  // the program's own, not the spawn's
                process->signal(signal);
            }
        }
    }
    for (auto& process : helpers) {
        const std::string rest = process->readRemainingOutput();
        const auto status = process->wait();
        std::vector<nlohmann::json> events;
        for (const auto& line : process->lines()) events.push_back(nlohmann::json::parse(line));
        for (auto& event : parseEvents(rest)) events.push_back(std::move(event));
        bool error = false;
        std::vector<std::string> finals;
        for (const auto& event : events) {
            error = error || event["type"] == "error";
            if (event["type"] == "source") finals.push_back(event["speaker"]);
        }
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().dump(), R"({"type":"stopped"})") << rest;
        EXPECT_EQ(finals, (std::vector<std::string>{"me", "them"})) << rest;
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, error ? 1 : 0) << rest;
        if (GetParam().afterError) {
            EXPECT_TRUE(error);
        }
        EXPECT_EQ(process->readStderr(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Orders, StopAfterFailure,
    ::testing::Values(StopOrderCase{"ErrorThenStop", true, {"stop"}},
                      StopOrderCase{"ErrorThenSigterm", true, {"SIGTERM"}},
                      StopOrderCase{"ErrorThenEndOfInput", true, {"close"}},
                      StopOrderCase{"ErrorThenEveryRequest", true, {"SIGINT", "stop", "close", "SIGTERM"}},
                      StopOrderCase{"StopRacingTheError", false, {"stop"}},
                      StopOrderCase{"SignalsRacingTheError", false, {"SIGTERM", "SIGINT"}},
                      StopOrderCase{"EndOfInputRacingTheError", false, {"close"}}),
    [](const ::testing::TestParamInfo<StopOrderCase>& c) { return c.param.name; });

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

// Text that is not UTF-8 reaches the wire with U+FFFD for each bad byte,
// whether it comes from an argument or from the audio server.
struct TextCase {
    std::string name;
    std::vector<std::string> arguments;
    bool needsServer;
    std::string type;     // the one event of this type that must come out
    std::string key;      // and its key
    std::string value;    // with this value
};

class TextNotUtf8 : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextNotUtf8, StillReachesTheHostAsOneEvent) {
    const auto& c = GetParam();
    std::unique_ptr<AudioServer> server;
    std::vector<std::string> environment = kNoServer;
    if (c.needsServer) {
        server = std::make_unique<AudioServer>();
        ASSERT_TRUE(server->ready()) << server->failure();
        environment = server->environment();
    }
    Process process(helper(c.arguments), {environment});
    ASSERT_TRUE(process.waitForEvent(c.type, 20s)) << "no \"" << c.type << "\" event";
    process.closeStdin();  // a capture stops; a one-shot mode has ended already
    auto events = parseEvents(process.readRemainingOutput());
    for (const auto& line : process.lines()) events.push_back(nlohmann::json::parse(line));
    process.wait();
    std::size_t count = 0;
    for (const auto& event : events) {
        if (event["type"] != c.type) continue;
        ++count;
        EXPECT_EQ(event[c.key], c.value) << event;
    }
    EXPECT_EQ(count, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TextNotUtf8,
    ::testing::Values(
        TextCase{"ProbeLanguage", {"--probe", "--language", "x\xffy"}, false, "capabilities", "language",
                 "x\xEF\xBF\xBDy"},
        TextCase{"CaptureLanguage", {"--source", "me", "--pcm", "--language", "a\xff\xfe" "b"}, true, "ready",
                 "language", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"}),
    [](const ::testing::TestParamInfo<TextCase>& c) { return c.param.name; });

TEST(HelperProcess, ANonBlockingStandardInputIsWaitedOnNotTakenForItsEnd) {
    // The host hands over its end in non-blocking mode; exec keeps that mode.
    const std::string script = "import os, sys; os.set_blocking(0, False); os.execv(sys.argv[1], sys.argv[1:])";
    Process process({AudioServer::tool("python3"), "-c", script, BRISVALE_AUDIO_BINARY, "--source", "me",
                     "--configured-input"},
                    {kNoServer});
    ASSERT_FALSE(process.wait(500ms)) << "the helper took an empty non-blocking input for its end";
    process.write("not a configuration\n");
    const auto event = process.readEvent();
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["message"].get<std::string>().rfind("Invalid speech configuration: ", 0), 0u);
    EXPECT_EQ(process.wait(), 1);
}

// The helper proper, which the program the host starts replaces itself with.
std::filesystem::path helperProper() {
    return std::filesystem::path(BRISVALE_AUDIO_BINARY).parent_path() / "brisvale-audio-helper";
}

// The program and its helper without the recogniser module beside them (and
// none installed): the probe and dictation report the recogniser as missing,
// nothing crashes.
TEST(HelperProcess, WithoutItsSpeechModuleTheRecogniserIsReportedUnavailable) {
    if (std::filesystem::exists(std::string(BRISVALE_MODULE_DIR) + "/libbrisvale-audio-speech.so")) {
        GTEST_SKIP() << "a speech module is installed in " << BRISVALE_MODULE_DIR;
    }
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    const std::string alone = server.directory() + "/brisvale-audio";
    std::filesystem::copy_file(BRISVALE_AUDIO_BINARY, alone);
    std::filesystem::copy_file(helperProper(), server.directory() + "/brisvale-audio-helper");

    const auto probe = runToEnd({alone, "--probe"}, "", 20s, kNoServer);
    EXPECT_EQ(probe.status, 0);
    const auto report = parseEvents(probe.out);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]["onDevice"], false);
    EXPECT_EQ(report[0]["audioLanguages"], nlohmann::json::array());

    Process dictation({alone, "--source", "me"}, {server.environment()});
    const auto error = dictation.waitForEvent("error");
    ASSERT_TRUE(error);
    EXPECT_EQ((*error)["message"],
              "Speech recognition is currently unavailable for en-US. Check that the pocketsphinx-en-us package and "
              "brisvale's speech module are installed.");
    EXPECT_TRUE(dictation.waitForEvent("stopped"));
    EXPECT_EQ(dictation.wait(), 1);
}

// The program the host starts, with no helper beside it and none installed:
// it says which file it could not start and exits as a shell does for a
// command it cannot find, never searching PATH.
TEST(HelperProcess, WithoutItsHelperTheProgramSaysSoAndExitsWith127) {
    const std::string installed = std::string(BRISVALE_MODULE_DIR) + "/brisvale-audio-helper";
    if (std::filesystem::exists(installed)) GTEST_SKIP() << "a helper is installed at " << installed;
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    const std::string alone = server.directory() + "/brisvale-audio";
    std::filesystem::copy_file(BRISVALE_AUDIO_BINARY, alone);
    const std::string onPath = server.directory() + "/path";
    std::filesystem::create_directory(onPath);
    std::filesystem::copy_file(helperProper(), onPath + "/brisvale-audio-helper");

    const auto done = runToEnd({alone, "--version"}, "", 20s, {"PATH=" + onPath});
    EXPECT_EQ(done.status, 127);
    EXPECT_EQ(done.out, "");
    EXPECT_EQ(done.err, "brisvale-audio: cannot start " + installed + ": No such file or directory\n");
}

// A host that stops reading its helper's output, then asks it to stop: the
// helper ends within 2 s of the request even though no event can be written.
using StopStep = std::variant<int, std::string>;  // a signal, or "stop" / "close" on standard input

struct StalledCase {
    std::string name;
    std::vector<StopStep> steps;
    bool readsAgain = false;  // the host reads again right after its request
};

class StalledHost : public ::testing::TestWithParam<StalledCase> {};

TEST_P(StalledHost, AStopRequestEndsTheHelperWithinTheBound) {
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    Process process(helper({"--source", "me", "--pcm"}), {server.environment()});
    ASSERT_TRUE(process.waitForEvent("ready"));
    // PCM at 24 kHz fills a 64 KiB pipe in about a second; then every writer blocks.
    ASSERT_TRUE(process.waitUntilOutputPipeFull()) << "the helper's output never filled its pipe";
    ASSERT_FALSE(process.wait(0ms)) << "the helper ended before the stop request";

    const auto requested = std::chrono::steady_clock::now();
    for (const auto& step : GetParam().steps) {
        if (std::holds_alternative<int>(step)) {
            process.signal(std::get<int>(step));
        } else if (std::get<std::string>(step) == "close") {
            process.closeStdin();
        } else {
            process.write(std::get<std::string>(step) + "\n");
        }
        std::this_thread::sleep_for(100ms);
    }
    std::string rest;
    if (GetParam().readsAgain) rest = process.readRemainingOutput(5s);
    const auto status = process.wait(5s);
    const auto took = std::chrono::steady_clock::now() - requested;
    ASSERT_TRUE(status) << "still running 5 s after the stop request";
    EXPECT_EQ(*status, 0);
    // The helper's own deadline is 2 s after the request; the third second is for
    // a loaded machine to schedule the exit and this test's wait. A helper that
    // waited for its final output (up to 16 s) would still fail here.
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (GetParam().readsAgain) {
        // Every line whole, and the stop carried out to its last event.
        const auto events = parseEvents(rest);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back(), nlohmann::json::parse(R"({"type":"stopped"})"));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledHost,
                         ::testing::Values(StalledCase{"Sigterm", {SIGTERM}},
                                           StalledCase{"SigtermTwice", {SIGTERM, SIGTERM}},
                                           StalledCase{"StopLineThenSigint", {std::string("stop"), SIGINT}},
                                           StalledCase{"EndOfInput", {std::string("close")}},
                                           StalledCase{"SigtermThenReadsAgain", {SIGTERM}, true}),
                         [](const ::testing::TestParamInfo<StalledCase>& c) { return c.param.name; });

TEST(HelperProcess, AServerThatConnectsAndNeverAnswersBoundsEveryRequest) {
    const std::string folder = std::filesystem::temp_directory_path() / ("brisvale-silent-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string socket = folder + "/native";
    HandshakeOnlyServer server(socket);
    const std::vector<std::string> environment{"PULSE_SERVER=unix:" + socket, "XDG_RUNTIME_DIR=" + folder};

    Process list(helper({"--list-devices"}), {environment});
    Process microphone(helper({"--source", "me", "--pcm"}), {environment});
    Process system(helper({"--source", "them", "--pcm"}), {environment});

    // Within the 20 s of the read: the client library itself would wait 30 s.
    EXPECT_EQ(list.readRemainingOutput(), "[]\n");
    EXPECT_EQ(list.wait(), 0);
    for (Process* capture : {&microphone, &system}) {
        const auto error = capture->waitForEvent("error");
        ASSERT_TRUE(error);
        EXPECT_EQ((*error)["message"], "No audio server answered (PulseAudio or PipeWire): Timeout. Check that the "
                                       "desktop session's sound service is running, then try again.");
        EXPECT_TRUE(capture->waitForEvent("stopped"));
        EXPECT_EQ(capture->wait(), 1);
        EXPECT_EQ(capture->readStderr(), "");
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brisvale::testing
