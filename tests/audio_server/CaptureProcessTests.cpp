// brisvale-audio as the host runs it, capturing through a private audio server:
// device list, microphone and system audio, what the PCM carries, the meter's
// readings, and the server's faults.
#include "support/AudioServer.h"
#include "support/Process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kUnavailable =
    "The selected audio input is unavailable. Reconnect it or select another device in Settings → Audio.";
constexpr const char* kScreenPermission =
    "System audio capture needs Screen & System Audio Recording permission. Enable Mavlo in macOS Privacy & "
    "Security, then restart the app. ";

std::vector<std::uint8_t> decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<std::uint8_t> bytes;
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (const char c : text) {
        if (c == '=') break;
        const auto value = alphabet.find(c);
        if (value == std::string::npos) {
            ADD_FAILURE() << "not base64: " << c;
            return bytes;
        }
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>((accumulator >> bits) & 0xff));
        }
    }
    return bytes;
}

std::vector<float> pcmSamples(const std::vector<json>& events) {
    std::vector<float> samples;
    for (const auto& event : events) {
        if (event.value("type", "") != "pcm") continue;
        const auto bytes = decodeBase64(event["audio"].get<std::string>());
        EXPECT_EQ(bytes.size() % 2, 0u);
        EXPECT_LE(bytes.size(), 4800u);
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto value = static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8));
            samples.push_back(static_cast<float>(value) / 32768.0f);
        }
    }
    return samples;
}

std::vector<float> readRawInt16(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<float> samples;
    std::int16_t value = 0;
    while (file.read(reinterpret_cast<char*>(&value), sizeof value)) samples.push_back(static_cast<float>(value) / 32768.0f);
    return samples;
}

std::size_t firstLoud(const std::vector<float>& samples, float threshold) {
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (std::fabs(samples[i]) > threshold) return i;
    }
    return samples.size();
}

// The best normalised correlation of the reference with the captured audio,
// searched around the alignment of their first loud samples.
double bestCorrelation(const std::vector<float>& captured, const std::vector<float>& reference) {
    const std::size_t capturedStart = firstLoud(captured, 0.05f);
    const std::size_t referenceStart = firstLoud(reference, 0.05f);
    if (capturedStart == captured.size() || referenceStart == reference.size()) return 0;
    double best = 0;
    for (long shift = -100; shift <= 100; ++shift) {
        const long offset = static_cast<long>(capturedStart) - static_cast<long>(referenceStart) + shift;
        double dot = 0, capturedEnergy = 0, referenceEnergy = 0;
        for (std::size_t i = 0; i < reference.size(); ++i) {
            const long j = offset + static_cast<long>(i);
            const double c = (j >= 0 && j < static_cast<long>(captured.size())) ? captured[static_cast<std::size_t>(j)] : 0.0;
            dot += c * reference[i];
            capturedEnergy += c * c;
            referenceEnergy += double{reference[i]} * reference[i];
        }
        if (capturedEnergy > 0 && referenceEnergy > 0) best = std::max(best, dot / std::sqrt(capturedEnergy * referenceEnergy));
    }
    return best;
}

std::vector<json> eventsOfType(const std::vector<json>& events, const std::string& type) {
    std::vector<json> found;
    for (const auto& event : events) {
        if (event.value("type", "") == type) found.push_back(event);
    }
    return found;
}

double loudestLevel(const std::vector<json>& events) {
    double loudest = 0;
    for (const auto& event : eventsOfType(events, "source")) loudest = std::max(loudest, event["level"].get<double>());
    return loudest;
}

class CaptureProcessTest : public ::testing::Test {
protected:
    void startServer(AudioServer::Options options = {}) {
        server_ = std::make_unique<AudioServer>(std::move(options));
        ASSERT_TRUE(server_->ready()) << server_->failure();
    }
    void TearDown() override {
        helper_.reset();
        server_.reset();
    }

    void startHelper(std::vector<std::string> arguments, std::vector<std::string> environment = {}) {
        arguments.insert(arguments.begin(), BRISVALE_AUDIO_BINARY);
        if (environment.empty() && server_) environment = server_->environment();
        helper_ = std::make_unique<Process>(std::move(arguments), Process::Options{std::move(environment), false});
    }

    // Reads events until the helper announced "ready" and its meter one reading
    // with "ready" true; returns "ready".
    json waitUntilCapturing() {
        const auto ready = helper_->waitForEvent("ready");
        EXPECT_TRUE(ready) << "no ready event";
        if (!ready) return {};
        for (;;) {
            const auto source = helper_->waitForEvent("source", 5s);
            EXPECT_TRUE(source) << "no source event with ready true";
            if (!source || source->value("ready", false)) break;
        }
        return *ready;
    }

    // Plays the file into the sink while reading the helper's events (a host
    // that does not read would stall it), then reads on for a little while.
    void playWhileReading(const std::string& file, const std::string& sink, std::chrono::milliseconds after = 400ms) {
        auto player = server_->startPlaying(file, sink);
        while (!player->wait(0ms)) helper_->readLine(20ms);
        EXPECT_EQ(player->wait(), 0) << player->readStderr();
        readFor(after);
    }
    void readFor(std::chrono::milliseconds duration) {
        const auto until = std::chrono::steady_clock::now() + duration;
        while (std::chrono::steady_clock::now() < until) helper_->readLine(20ms);
    }

    // Sends "stop" and returns every event of the run; expects the clean end.
    std::vector<json> stopAndCollect(int expectedStatus = 0) {
        helper_->write("stop\n");
        return finish(expectedStatus);
    }
    std::vector<json> finish(int expectedStatus) {
        const std::string rest = helper_->readRemainingOutput();
        std::vector<json> events;
        for (const auto& line : helper_->lines()) events.push_back(json::parse(line));
        for (auto& event : parseEvents(rest)) events.push_back(std::move(event));
        EXPECT_EQ(helper_->wait(), expectedStatus);
        EXPECT_EQ(helper_->readStderr(), "");
        EXPECT_FALSE(events.empty());
        if (!events.empty()) {
            EXPECT_EQ(events.back(), (json{{"type", "stopped"}}));
        }
        return events;
    }

    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<Process> helper_;
};

TEST_F(CaptureProcessTest, ListDevicesPrintsTheServersMicrophonesForBothSources) {
    startServer({.modules = {"module-null-source source_name=aux description=AuxIn"}});
    const Completed listed = server_->run({BRISVALE_AUDIO_BINARY, "--list-devices"});
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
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
    EXPECT_EQ(ready, (json{{"type", "ready"},
                           {"speaker", "me"},
                           {"language", "en-US"},
                           {"onDevice", false},
                           {"voiceProcessing", false},
                           {"inputChannels", 1},
                           {"recognitionChannels", 1},
                           {"engine", "pcm-stream"}}));
    playWhileReading(played, "micfeed");
    const auto events = stopAndCollect();

    for (const auto& pcm : eventsOfType(events, "pcm")) EXPECT_EQ(pcm["speaker"], "me");
    const auto captured = pcmSamples(events);
    const double correlation = std::max(bestCorrelation(captured, references[0]), bestCorrelation(captured, references[1]));
    EXPECT_GE(correlation, 0.99);
}

TEST_F(CaptureProcessTest, SystemAudioCapturesTheSpeakersMonitor) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    const json ready = waitUntilCapturing();
    EXPECT_EQ(ready, (json{{"type", "ready"}, {"speaker", "them"}, {"language", "en-US"}, {"onDevice", false},
                           {"engine", "pcm-stream"}}));
    // 1000 Hz: whole periods in the stream's buffers, so each buffer's level is the sine's.
    playWhileReading(server_->makeSine("tone.wav", 1.0, 1000, 0.5), "spk");
    const auto events = stopAndCollect();

    EXPECT_NEAR(loudestLevel(events), 0.5 / std::sqrt(2.0), 0.02);
    const auto samples = pcmSamples(events);
    EXPECT_GE(samples.size(), 24000u);
    EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 0.5, 0.02);
    // The final meter events of both speakers.
    const auto sources = eventsOfType(events, "source");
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
    EXPECT_EQ(ready.size(), 8u) << ready;
    EXPECT_EQ(ready["speaker"], "them");
    EXPECT_EQ(ready["inputChannels"], 1);
    const std::string tone = server_->makeSine("tone.wav", 1.0, 440, 0.5, 16000);
    playWhileReading(tone, "micfeed");  // the default microphone: not captured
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
    const std::size_t before = helper_->lines().size();
    const auto started = std::chrono::steady_clock::now();
    playWhileReading(server_->makeSine("tone.wav", 2.0, 1000, 0.5), "micfeed", 0ms);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::vector<json> during;
    for (std::size_t i = before; i < helper_->lines().size(); ++i) during.push_back(json::parse(helper_->lines()[i]));
    const auto events = stopAndCollect();

    const double perSecond = static_cast<double>(eventsOfType(during, "source").size()) / seconds;
    EXPECT_NEAR(perSecond, 8.0, 1.0);
    EXPECT_NEAR(loudestLevel(events), 0.5 / std::sqrt(2.0), 0.01);
}

struct VoiceProcessingServer {
    const char* name;
    bool echoCanceller;
};

class VoiceProcessingProcessTest : public CaptureProcessTest,
                                   public ::testing::WithParamInterface<VoiceProcessingServer> {};

TEST_P(VoiceProcessingProcessTest, ReadyTellsWhetherTheServersEchoCancellerIsUsed) {
    AudioServer::Options options;
    if (GetParam().echoCanceller) options.modules = AudioServer::echoCancelModules();
    startServer(options);
    startHelper({"--source", "me", "--pcm"});
    const json ready = waitUntilCapturing();
    EXPECT_EQ(ready["voiceProcessing"], GetParam().echoCanceller);
    stopAndCollect();
}

INSTANTIATE_TEST_SUITE_P(Servers, VoiceProcessingProcessTest,
                         ::testing::Values(VoiceProcessingServer{"WithEchoCanceller", true},
                                           VoiceProcessingServer{"WithoutEchoCanceller", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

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
    std::vector<std::string> environment = server_->environment();
    if (param.withoutServer) {
        for (auto& entry : environment) {
            if (entry.rfind("PULSE_SERVER=", 0) == 0) entry = "PULSE_SERVER=unix:" + server_->directory() + "/none";
        }
    }
    startHelper(param.arguments, environment);
    const auto events = finish(1);
    const auto errors = eventsOfType(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], param.expectedMessage);
    EXPECT_TRUE(eventsOfType(events, "ready").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StartFaultTest,
    ::testing::Values(
        StartFault{"UnknownDevice", {"--source", "me", "--pcm", "--device", "Mic"}, {}, false, kUnavailable},
        StartFault{"DefaultInputIsOnlyAMonitor",
                   {"--source", "me", "--pcm"},
                   {"set-default-source", "spk.monitor"},
                   false,
                   kUnavailable},
        StartFault{"MicrophoneWithoutServer", {"--source", "me", "--pcm"}, {}, true, "Connection refused"},
        StartFault{"SystemAudioWithoutServer",
                   {"--source", "them", "--pcm"},
                   {},
                   true,
                   std::string(kScreenPermission) + "Connection refused"},
        StartFault{"NoSink",
                   {"--source", "them", "--pcm"},
                   {"unload-module", "module-null-sink"},
                   false,
                   "No display is available for system audio capture."}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CaptureProcessTest, SystemAudioSinkThatGoesAwayEndsTheCaptureWithAnError) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    server_->pactl({"unload-module", "module-null-sink"});
    const auto events = finish(1);
    const auto errors = eventsOfType(events, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "System audio capture stopped: Entity killed");
}

TEST_F(CaptureProcessTest, SystemAudioServerThatStopsEndsTheCaptureWithAnError) {
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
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
    if (GetParam()) {
        server_->run({std::string(BRISVALE_SOURCE_DIR) + "/scripts/audio-server.sh", "stop", server_->directory()});
    } else {
        server_->pactl({"unload-module", "module-remap-source"});
    }
    readFor(1500ms);  // longer than the meter's readiness window
    const auto events = stopAndCollect(0);
    EXPECT_TRUE(eventsOfType(events, "error").empty());
    // The last periodic reading before the final ones says the input is no longer ready.
    const auto sources = eventsOfType(events, "source");
    ASSERT_GE(sources.size(), 3u);
    EXPECT_EQ(sources[sources.size() - 3]["ready"], false);
}

INSTANTIATE_TEST_SUITE_P(Ways, VanishingMicrophoneTest, ::testing::Values(false, true),
                         [](const auto& testInfo) { return testInfo.param ? "ServerStops" : "SourceRemoved"; });

TEST_F(CaptureProcessTest, EndOfInputReleasesTheServerConnection) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    EXPECT_THAT(server_->pactl({"list", "clients"}), ::testing::HasSubstr("brisvale-audio"));
    helper_->closeStdin();
    finish(0);
    EXPECT_THAT(server_->pactl({"list", "clients"}), ::testing::Not(::testing::HasSubstr("brisvale-audio")));
}

// A server socket that accepts connections and never answers: the connection
// attempt hangs until the helper gives up or is stopped.
class SilentServer {
public:
    explicit SilentServer(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd_, 8), 0);
    }
    ~SilentServer() { ::close(fd_); }

private:
    int fd_ = -1;
};

TEST_F(CaptureProcessTest, StopDuringASlowStartEndsAtOnceAndASilentServerTimesOut) {
    startServer();
    const std::string socket = server_->directory() + "/silent";
    SilentServer silent(socket);
    std::vector<std::string> environment = server_->environment();
    for (auto& entry : environment) {
        if (entry.rfind("PULSE_SERVER=", 0) == 0) entry = "PULSE_SERVER=unix:" + socket;
    }

    startHelper({"--source", "me", "--pcm"}, environment);
    std::this_thread::sleep_for(500ms);
    const auto stopped = stopAndCollect(0);
    EXPECT_TRUE(eventsOfType(stopped, "error").empty());

    startHelper({"--source", "me", "--pcm"}, environment);
    const auto timedOut = finish(1);
    const auto errors = eventsOfType(timedOut, "error");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0]["message"], "Timeout");
}

}  // namespace
}  // namespace brisvale::testing
