// brisvale-audio as the host runs it, capturing through a private audio server:
// device list, microphone and system audio, what the PCM carries, the meter's
// readings, and the server's faults.
#include "CaptureFixture.h"
#include "support/HandshakeOnlyServer.h"
#include "support/ServerClient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <sstream>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace brisvale::testing {
namespace {

// Compared as a whole with the "message" of an error event, so the wording here and in the helper
// has to change together.
constexpr const char* kUnavailable =
    "The selected audio input is unavailable. Reconnect it or choose another input device.";

// Only the reason in the middle varies: noAudioServer("Timeout") gives "No audio server answered
// (PulseAudio or PipeWire): Timeout. Check that ...".
std::string noAudioServer(const std::string& description) {
    return "No audio server answered (PulseAudio or PipeWire): " + description +
           ". Check that the desktop session's sound service is running, then try again.";
}

TEST_F(CaptureProcessTest, ListDevicesPrintsTheServersMicrophonesForBothSources) {
    // The sink is loaded first because the second module takes its audio from that sink's monitor.
    startServer({.modules = {"module-null-sink sink_name=auxfeed channels=1 norewinds=1",
                             "module-remap-source source_name=aux master=auxfeed.monitor channels=1 "
                             "source_properties=device.description=AuxIn"}});
    const Completed listed = server_->run({BRISVALE_AUDIO_BINARY, "--list-devices"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    // The arrays are compared in order and in full. Each microphone has to appear twice, for "me"
    // and then for "them", and a monitor such as auxfeed.monitor in the list would fail the test.
    EXPECT_EQ(json::parse(listed.out), json::parse(R"([
        {"id": "mic", "name": "VirtualMic", "source": "me"}, {"id": "mic", "name": "VirtualMic", "source": "them"},
        {"id": "aux", "name": "AuxIn", "source": "me"}, {"id": "aux", "name": "AuxIn", "source": "them"}])"));
}

TEST_F(CaptureProcessTest, MicrophonePcmCarriesTheAudioPlayedIntoIt) {
    startServer();
    // A sweep: unlike a steady tone it has only one alignment with its reference.
    const std::string played = server_->directory() + "/sweep.wav";
    ASSERT_EQ(runToEnd({AudioServer::tool("sox"), "-n", "-r", "48000", "-c", "1", "-b", "16", played, "synth", "1.5",
                        "sine", "200-3000", "vol", "0.5"})
                  .status,
              0);
    // The capture may begin on either of two 48 kHz samples of each 24 kHz one:
    // one reference for each phase.
    std::vector<std::vector<float>> references;
    // In SoX the suffix "s" counts samples, not seconds: "1s" pads one sample at 48 kHz, which is
    // half a sample at 24 kHz. The two references are therefore half an output sample apart.
    for (const char* delay : {"0s", "1s"}) {
        const std::string reference = server_->directory() + "/reference" + delay + ".raw";
        ASSERT_EQ(runToEnd({AudioServer::tool("sox"), played, "-r", "24000", "-e", "signed-integer", "-b", "16", "-t",
                            "raw", reference, "pad", delay, "rate", "-h"})
                      .status,
                  0);
        references.push_back(readRawInt16(reference));
    }

    startHelper({"--source", "me", "--pcm"});
    const json ready = waitUntilCapturing();
    // The whole object is compared, so a field that is added, missing or changed fails here.
    EXPECT_EQ(ready, (json{{"type", "ready"},
                           {"speaker", "me"},
                           {"language", "en-US"},
                           {"onDevice", false},
                           {"voiceProcessing", true},
                           {"inputChannels", 1},
                           {"recognitionChannels", 1},
                           {"engine", "pcm-stream"}}));
    playWhileReading(played, "micfeed");
    const auto events = stopAndCollect();

    for (const auto& pcm : eventsOfType(events, "pcm")) EXPECT_EQ(pcm["speaker"], "me");
    // When no captured sample is louder than 0.05, bestCorrelation returns 0, so a silent capture
    // fails the check below instead of passing by accident.
    const auto captured = pcmSamples(events);
    const double correlation = std::max(bestCorrelation(captured, references[0]), bestCorrelation(captured, references[1]));
    // The echo canceller runs (nothing plays): its high-pass and band filters
    // shift the waveform a little.
    EXPECT_GE(correlation, 0.95);
}

// The names of a running process's threads other than its main thread.
std::vector<std::string> otherThreadNames(pid_t pid) {
    std::vector<std::string> names;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        // The kernel lists each thread under its thread id, and the main thread's id equals the
        // process id. That entry is the one to leave out.
        if (task.path().filename() == std::to_string(pid)) continue;
        std::ifstream comm(task.path() / "comm");
        std::string name;
        // A thread that ends between the listing and this read leaves the name empty, and the
        // empty name is still added.
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST_F(CaptureProcessTest, PcmCaptureMakesNoSpeechServiceAndNamesEveryThread) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    const auto names = otherThreadNames(helper_->pid());
    // A new thread inherits the name of the thread that made it, so one that sets no name of its
    // own would show up under the program's name.
    EXPECT_THAT(names, ::testing::Not(::testing::Contains("brisvale-audio")));  // each names itself
    EXPECT_THAT(names, ::testing::Not(::testing::Contains(::testing::AnyOf("bv-speech", "bv-recognizer"))));
    // The memory map lists mapped libraries by path, which shows whether the speech library was
    // loaded at all. It has to be read while the helper runs, hence before stopAndCollect.
    std::ifstream maps("/proc/" + std::to_string(helper_->pid()) + "/maps");
    const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
    EXPECT_EQ(mapped.find("libbrisvale-audio-speech"), std::string::npos);
    stopAndCollect();
}

// The names of all of a running process's threads, its main thread first.
std::vector<std::string> threadNames(pid_t pid) {
    // The comm file directly under the process id holds the main thread's name, the one that
    // otherThreadNames skips.
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string main;
    std::getline(comm, main);
    std::vector<std::string> names{main};
    for (auto& name : otherThreadNames(pid)) names.push_back(std::move(name));
    return names;
}

TEST_F(CaptureProcessTest, DictationRunsAtMostSevenThreadsEachNamedDistinctly) {
    startServer();
    // Leaving out --pcm is what makes this run a dictation.
    startHelper({"--source", "me"});
    waitUntilCapturing();
    // A few more meter readings: the run has made every thread it keeps.
    for (int reading = 0; reading < 3; ++reading) ASSERT_TRUE(helper_->waitForEvent("source", 5s));
    const auto names = threadNames(helper_->pid());
    const std::string listed = ::testing::PrintToString(names);
    EXPECT_LE(names.size(), 7u) << listed;
    // A set drops duplicates, so the sizes are equal only when no two threads share a name.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size()) << listed;
    EXPECT_THAT(names, ::testing::Contains("bv-recognizer")) << listed;  // a dictation indeed
    stopAndCollect();
}

TEST_F(CaptureProcessTest, SystemAudioCapturesTheSpeakersMonitor) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    const json ready = waitUntilCapturing();
    // Five fields only: the capture of the speaker's monitor reports no voiceProcessing,
    // inputChannels or recognitionChannels, unlike a microphone's "ready".
    EXPECT_EQ(ready, (json{{"type", "ready"}, {"speaker", "them"}, {"language", "en-US"}, {"onDevice", false},
                           {"engine", "pcm-stream"}}));
    // 1000 Hz: whole periods in the stream's buffers, so each buffer's level is the sine's.
    playWhileReading(server_->makeSine("tone.wav", 1.0, 1000, 0.5), "spk");
    const auto events = stopAndCollect();

    // The level is a root mean square: a sine with a peak of 0.5 has 0.5 / sqrt(2), about 0.354.
    // The PCM check below looks at the peak itself, so it expects 0.5.
    EXPECT_NEAR(loudestLevel(events), 0.5 / std::sqrt(2.0), 0.02);
    const auto samples = pcmSamples(events);
    // One second of tone at the PCM rate of 24 kHz is 24000 samples; the quiet before and after it
    // only adds to that.
    EXPECT_GE(samples.size(), 24000u);
    EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 0.5, 0.02);
    // The final meter events of both speakers.
    const auto sources = eventsOfType(events, "source");
    // This has to stop the test when there are fewer than two events, since the unsigned size
    // minus 2 would wrap around and index far outside the vector.
    ASSERT_GE(sources.size(), 2u);
    EXPECT_EQ(sources[sources.size() - 2]["speaker"], "me");
    EXPECT_EQ(sources[sources.size() - 1]["speaker"], "them");
}

TEST_F(CaptureProcessTest, ChosenDeviceIsWhatIsCapturedAlsoForThem) {
    startServer({.modules = {"module-null-sink sink_name=feed2 channels=1 rate=16000 norewinds=1",
                             "module-remap-source source_name=mic2 master=feed2.monitor channels=1 "
                             "source_properties=device.description=SecondMic"}});
    startHelper({"--source", "them", "--pcm", "--device", "mic2"});
    const json ready = waitUntilCapturing();
    // The same eight fields that a microphone gives for "me", not the five of the speaker's
    // monitor: with --device, "them" is captured as an input device.
    EXPECT_EQ(ready.size(), 8u) << ready;
    EXPECT_EQ(ready["speaker"], "them");
    EXPECT_EQ(ready["inputChannels"], 1);
    const std::string tone = server_->makeSine("tone.wav", 1.0, 440, 0.5, 16000);
    playWhileReading(tone, "micfeed");  // the default microphone: not captured
    // Taken before anything plays into feed2. loudestLevel is a maximum over the events it is
    // given, so a reading taken later would include the tone that is meant to be heard.
    const double levelOfDefault = loudestLevel(eventsOfType(
        [&] {
            std::vector<json> seen;
            for (const auto& line : helper_->lines()) seen.push_back(json::parse(line));
            return seen;
        }(),
        "source"));
    EXPECT_LT(levelOfDefault, 0.01);
    playWhileReading(tone, "feed2");
    const auto events = stopAndCollect();
    EXPECT_NEAR(loudestLevel(events), 0.5 / std::sqrt(2.0), 0.02);
    for (const auto& pcm : eventsOfType(events, "pcm")) EXPECT_EQ(pcm["speaker"], "them");
}

TEST_F(CaptureProcessTest, MeterReportsAboutEightTimesASecondAndTheLevelOfAHalfSine) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    // Marks where the measured stretch begins. The readings that came during start-up lie before
    // this index and are not counted.
    const std::size_t before = helper_->lines().size();
    const auto started = std::chrono::steady_clock::now();
    // No extra reading time afterwards (0ms), so that the count of events and the clock cover the
    // same stretch.
    playWhileReading(server_->makeSine("tone.wav", 2.0, 1000, 0.5), "micfeed", 0ms);
    // The rate is divided by the time that really passed, because starting and ending the player
    // takes longer than the tone's 2 seconds.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<json> during;
    // Copied before "stop" is sent, so the final meter events do not raise the rate. Over 2
    // seconds, 8 per second means about 16 readings.
    for (std::size_t i = before; i < helper_->lines().size(); ++i) during.push_back(json::parse(helper_->lines()[i]));
    const auto events = stopAndCollect();

    const double perSecond = static_cast<double>(eventsOfType(during, "source").size()) / seconds;
    EXPECT_NEAR(perSecond, 8.0, 1.0);
    EXPECT_NEAR(loudestLevel(events), 0.5 / std::sqrt(2.0), 0.01);
}

// One arrangement of the audio server and the voiceProcessing value that the helper has to report
// for it.
struct VoiceProcessingServer {
    const char* name;
    bool echoCanceller;         // the server has one for the microphone
    const char* defaultSource;  // as the desktop set it; none keeps "mic"
    bool withoutSpeaker;        // the speaker "spk" is removed before the start
    bool voiceProcessing;       // what "ready" reports
};

class VoiceProcessingProcessTest : public CaptureProcessTest,
                                   public ::testing::WithParamInterface<VoiceProcessingServer> {};

// The index of the module that made the sink.
std::string moduleOfSink(const AudioServer& server, const std::string& sink) {
    std::istringstream modules(server.pactl({"list", "short", "modules"}));
    std::string line;
    while (std::getline(modules, line)) {
        // The space after the name keeps "spk" from matching "spk2", and it also means that
        // sink_name must be followed by another argument of the module. The index is the text
        // before the first tab: a line starting "7", tab, "module-null-sink" gives "7".
        if (line.find("sink_name=" + sink + " ") != std::string::npos) return line.substr(0, line.find('\t'));
    }
    ADD_FAILURE() << "no module made " << sink;
    return {};
}

TEST_P(VoiceProcessingProcessTest, ReadyTellsWhetherEchoIsCancelled) {
    const auto& param = GetParam();
    AudioServer::Options options;
    if (param.echoCanceller) options.modules = AudioServer::echoCancelModules();
    startServer(options);
    // Both changes to the server are made before the helper starts, because "ready" reports what
    // the helper found at its start.
    if (param.defaultSource) server_->pactl({"set-default-source", param.defaultSource});
    if (param.withoutSpeaker) server_->pactl({"unload-module", moduleOfSink(*server_, "spk")});
    startHelper({"--source", "me", "--pcm"});
    const json ready = waitUntilCapturing();
    EXPECT_EQ(ready["voiceProcessing"], param.voiceProcessing);
    stopAndCollect();
}

// The third case expects true although the server offers no canceller, so voiceProcessing does not
// depend on the server having one. The names become parts of test names, where GoogleTest accepts
// only letters and digits, and they have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Servers, VoiceProcessingProcessTest,
    ::testing::Values(VoiceProcessingServer{"WithEchoCanceller", true, nullptr, false, true},
                      VoiceProcessingServer{"DefaultIsTheEchoCanceller", true, "mic_ec", false, true},
                      VoiceProcessingServer{"WithoutEchoCancellerItsOwn", false, nullptr, false, true},
                      // The only sink left is the microphone's own feed: nothing the user hears.
                      VoiceProcessingServer{"WithoutASpeaker", false, nullptr, true, false}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

// One reason why a capture cannot start: how the helper is called, what is done to the server
// first, and the one error message that has to come out.
struct StartFault {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<std::string> pactl;  // run against the server before the helper starts
    bool withoutServer;
    std::string expectedMessage;
};

class StartFaultTest : public CaptureProcessTest, public ::testing::WithParamInterface<StartFault> {};

TEST_P(StartFaultTest, ReportsTheErrorStopsAndExitsWithOne) {
    const auto& param = GetParam();
    startServer();
    if (!param.pactl.empty()) server_->pactl(param.pactl);
    // A copy, so that redirecting the helper leaves the server object's own environment, which its
    // pactl calls may need, as it was.
    std::vector<std::string> environment = server_->environment();
    if (param.withoutServer) {
        for (auto& entry : environment) {
            // Nothing listens at this path, so the connection is refused at once, while the real
            // server goes on running.
            if (entry.rfind("PULSE_SERVER=", 0) == 0) entry = "PULSE_SERVER=unix:" + server_->directory() + "/none";
        }
    }
    startHelper(param.arguments, environment);
    // No "stop" is sent: the helper has to end by itself with status 1. finish also checks that
    // "stopped" is still the last event and that standard error stayed empty.
    const auto events = finish(1);
    const auto errors = eventsOfType(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], param.expectedMessage);
    EXPECT_TRUE(eventsOfType(events, "ready").empty());
}

// "Mic" differs from the existing id "mic" only in case, so the first case also shows that ids are
// matched exactly. In the last case, unloading by module name removes all null sinks at once,
// where an index from moduleOfSink would remove a single one.
INSTANTIATE_TEST_SUITE_P(
    Faults, StartFaultTest,
    ::testing::Values(
        StartFault{"UnknownDevice", {"--source", "me", "--pcm", "--device", "Mic"}, {}, false, kUnavailable},
        StartFault{"DefaultInputIsOnlyAMonitor",
                   {"--source", "me", "--pcm"},
                   {"set-default-source", "spk.monitor"},
                   false,
                   kUnavailable},
        StartFault{"MicrophoneWithoutServer", {"--source", "me", "--pcm"}, {}, true, noAudioServer("Connection refused")},
        StartFault{"SystemAudioWithoutServer", {"--source", "them", "--pcm"}, {}, true,
                   noAudioServer("Connection refused")},
        StartFault{"NoSink",
                   {"--source", "them", "--pcm"},
                   {"unload-module", "module-null-sink"},
                   false,
                   "No display is available for system audio capture. The audio server has no output device; "
                   "connect one, then try again."}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CaptureProcessTest, SystemAudioSinkThatGoesAwayEndsTheCaptureWithAnError) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    // Removes the sinks and their monitors, so the server kills the helper's record stream.
    // "Entity killed" is PulseAudio's own text for that, placed after the helper's prefix.
    server_->pactl({"unload-module", "module-null-sink"});
    const auto events = finish(1);
    const auto errors = eventsOfType(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "System audio capture stopped: Entity killed");
}

// A stream that another client ends (a mixer's "terminate") while its sink is
// still there was not unplugged: nothing is followed, the capture ends.
TEST_F(CaptureProcessTest, SystemAudioStreamEndedByAnotherClientEndsTheCaptureWithAnError) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    // The helper's stream is the one record stream on the speaker's monitor.
    const auto streams = recordStreamsOn(*server_, "spk.monitor");
    // Has to stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(streams.empty()) << "no record stream on spk.monitor";
    const std::string helperStream = streams.back();
    ServerClient mixer(*server_);
    ASSERT_TRUE(mixer.connected()) << mixer.failure();
    // pactl gives the index as text, while the client's call takes a number. The speaker stays
    // loaded, which sets this case apart from the removed sink, yet the expected message is the
    // same.
    ASSERT_TRUE(mixer.endRecordStream(static_cast<std::uint32_t>(std::stoul(helperStream))));
    const auto events = finish(1);
    const auto errors = eventsOfType(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "System audio capture stopped: Entity killed");
}

TEST_F(CaptureProcessTest, SystemAudioServerThatStopsEndsTheCaptureWithAnError) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    // Here the connection itself is lost, not just one stream, so the reason expected below is
    // "Connection terminated" and not "Entity killed".
    server_->run({std::string(BRISVALE_SOURCE_DIR) + "/scripts/audio-server.sh", "stop", server_->directory()});
    const auto events = finish(1);
    const auto errors = eventsOfType(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "System audio capture stopped: Connection terminated");
}

// The microphone goes away: its source is removed, or the whole server stops.
class VanishingMicrophoneTest : public CaptureProcessTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VanishingMicrophoneTest, IsNoErrorAndStopStillEndsNormally) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    // True stops the whole server and false removes only the source; the suite's name function
    // below relies on the same meaning.
    if (GetParam()) {
        server_->run({std::string(BRISVALE_SOURCE_DIR) + "/scripts/audio-server.sh", "stop", server_->directory()});
    } else {
        server_->pactl({"unload-module", "module-remap-source"});
    }
    // "stop" may only follow once the loss has been reported. Sent earlier, it could end the run
    // before the helper noticed that the microphone was gone.
    waitUntilNotReady();
    const auto events = stopAndCollect(0);
    EXPECT_TRUE(eventsOfType(events, "error").empty());
    // The last periodic reading before the final ones says the input is no longer ready.
    const auto sources = eventsOfType(events, "source");
    // The run ends with one final meter event for each of the two speakers, so the last periodic
    // reading is the third from the end, and at least three are needed to index it.
    ASSERT_GE(sources.size(), 3u);
    EXPECT_EQ(sources[sources.size() - 3]["ready"], false);
}

INSTANTIATE_TEST_SUITE_P(Ways, VanishingMicrophoneTest, ::testing::Values(false, true),
                         [](const auto& testInfo) { return testInfo.param ? "ServerStops" : "SourceRemoved"; });

TEST_F(CaptureProcessTest, EndOfInputReleasesTheServerConnection) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    // Shows that the client is listed under this name while it runs; without this check, the one
    // after the end would pass even if the name never appeared in the list.
    EXPECT_THAT(server_->pactl({"list", "clients"}), ::testing::HasSubstr("brisvale-audio"));
    // The end of standard input has to work like "stop": a normal end with status 0.
    helper_->closeStdin();
    // Waits for the helper to exit, so the client list below is read after its end.
    finish(0);
    EXPECT_THAT(server_->pactl({"list", "clients"}), ::testing::Not(::testing::HasSubstr("brisvale-audio")));
}

// A server socket that accepts connections and never answers: the connection
// attempt hangs until the helper gives up or is stopped.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) : fd_(listenOnUnixSocket(path)) {}
    ~SilentServer() { ::close(fd_); }
    // Until a client has connected (and waits for an answer that never comes).
    bool waitForClient(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
        pollfd listening{fd_, POLLIN, 0};
        // A listening socket becomes readable when a connection is waiting to be accepted. It is
        // not accepted here, so the client stays connected but unanswered. A timeout gives 0 and
        // an error -1, and both count as no client.
        return ::poll(&listening, 1, static_cast<int>(timeout.count())) == 1;
    }

private:
    int fd_ = -1;
};

TEST_F(CaptureProcessTest, StopDuringASlowStartEndsAtOnceAndASilentServerTimesOut) {
    // The real server is started only for its directory and its environment; the helper is pointed
    // at the silent socket instead.
    startServer();
    const std::string socket = server_->directory() + "/silent";
    SilentServer silent(socket);
    std::vector<std::string> environment = server_->environment();
    for (auto& entry : environment) {
        if (entry.rfind("PULSE_SERVER=", 0) == 0) entry = "PULSE_SERVER=unix:" + socket;
    }

    startHelper({"--source", "me", "--pcm"}, environment);
    // Makes sure that "stop" arrives during the connection attempt and not before it.
    ASSERT_TRUE(silent.waitForClient()) << "the helper never connected";
    const auto stopped = stopAndCollect(0);
    EXPECT_TRUE(eventsOfType(stopped, "error").empty());

    // A second helper on the same silent socket gets no "stop", so it has to give up by itself,
    // report the timeout and exit with status 1.
    startHelper({"--source", "me", "--pcm"}, environment);
    const auto timedOut = finish(1);
    const auto errors = eventsOfType(timedOut, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], noAudioServer("Timeout"));
}

}  // namespace
}  // namespace brisvale::testing
