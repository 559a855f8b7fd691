// brisvale-audio while a desktop's audio changes under it: the user picks another
// output or input, a device goes and comes back, the server restarts, a host
// stops reading; and audio that must keep its level on every server.
#include "CaptureFixture.h"

#include "support/ProcessMemory.h"
#include "support/ServerClient.h"
#include "support/SpeechFixture.h"

#include <gmock/gmock.h>

#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace brisvale::testing {
namespace {

constexpr double kHalfSineLevel = 0.5 / 1.4142135623730951;
// Turns sample counts into time: 24000 samples make one second. If the helper's PCM came at
// another rate, the durations computed here would be off by the same ratio.
constexpr int kPcmRate = 24000;

const char* serverName() { return AudioServer::onPipeWire() ? "PipeWire" : "PulseAudio"; }

// Seconds of 10 ms windows of the PCM that carry a tone (RMS above 0.2).
double secondsWithTone(const std::vector<float>& samples) {
    // 24000 / 100 gives 240 samples, ten full cycles of the 1 kHz test tone, so a window's RMS
    // does not depend on where in a cycle it begins.
    constexpr std::size_t window = kPcmRate / 100;
    std::size_t loud = 0;
    // A last window of fewer than 240 samples is left out, so the result can fall up to 10 ms
    // short of the tone; the callers' tolerances are far wider.
    for (std::size_t start = 0; start + window <= samples.size(); start += window) {
        double energy = 0;
        for (std::size_t i = start; i < start + window; ++i) energy += double{samples[i]} * samples[i];
        // The tone's windows read about 0.354. A window cut by a gap still counts if roughly a
        // third of it is tone, since 0.2² / 0.354² is 0.32.
        if (std::sqrt(energy / window) > 0.2) ++loud;
    }
    // Each loud window stands for 10 ms: 350 of them make 3.5 s. The windows need not be adjacent,
    // so a gap lowers the sum without resetting it.
    return static_cast<double>(loud) / 100.0;
}

// Whether the PCM holds at least `seconds` of tone.
auto holdsTone(double seconds) {
    return [seconds](const std::vector<float>& samples) { return secondsWithTone(samples) >= seconds; };
}

// Whether the PCM holds at least `seconds` of tone and then a quarter second of quiet:
// the tone has been heard to its end.
auto holdsToneToItsEnd(double seconds) {
    return [seconds](const std::vector<float>& samples) {
        // Counts samples below 0.05 backwards from the newest one, which measures how long the PCM
        // has been quiet up to now.
        std::size_t quiet = 0;
        while (quiet < samples.size() && std::fabs(samples[samples.size() - 1 - quiet]) < 0.05f) ++quiet;
        // Three conditions keep the wait from ending early: at least 6000 quiet samples at the
        // end, something louder before them (empty or silent PCM fails here), and enough tone in
        // total, so that a long gap in the middle is not taken for the end.
        return quiet >= kPcmRate / 4 && quiet < samples.size() && secondsWithTone(samples) >= seconds;
    };
}

// Covers the half-open range from begin to end. The caller keeps end within the samples; an empty
// range gives 0 instead of a division by zero.
double rms(const std::vector<float>& samples, std::size_t begin, std::size_t end) {
    double energy = 0;
    for (std::size_t i = begin; i < end; ++i) energy += double{samples[i]} * samples[i];
    return end > begin ? std::sqrt(energy / static_cast<double>(end - begin)) : 0;
}

// Parses the helper's output from line `first` on. A test notes lines().size() before it plays
// something and passes that here, which keeps earlier readings out of the result. A line that is
// not JSON throws and fails the test.
std::vector<json> eventsFrom(const Process& helper, std::size_t first) {
    std::vector<json> events;
    for (std::size_t i = first; i < helper.lines().size(); ++i) events.push_back(json::parse(helper.lines()[i]));
    return events;
}

using DesktopTest = CaptureProcessTest;

TEST_F(DesktopTest, SystemAudioFollowsTheDefaultSinkWithoutAGapOrAReport) {
    startServer({.modules = {"module-null-sink sink_name=headset rate=48000 norewinds=1 "
                             "sink_properties=device.description=Headset"}});
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    // Played on the default sink, so the server moves the player with the default.
    constexpr double played = 4.0;
    auto player = server_->startPlaying(server_->makeSine("tone.wav", played, 1000, 0.5), "");
    ASSERT_TRUE(readUntilHeard(0, holdsTone(0.5))) << "the tone never reached the helper";
    server_->pactl({"set-default-sink", "headset"});
    while (!player->wait(0ms)) helper_->readLine(20ms);
    EXPECT_EQ(player->wait(), 0) << player->readStderr();
    // Waits for the whole tone; a gap the test would not accept waits out the bound instead.
    readUntilHeard(0, holdsToneToItsEnd(played - 0.5));
    // Where the helper's streams were at the end, for a gap too long.
    const std::string recordStreams = server_->pactl({"list", "short", "source-outputs"});
    const auto events = stopAndCollect();

    EXPECT_TRUE(eventsOfType(events, "error").empty());
    const auto samples = pcmSamples(events);
    const double missingMs = (played - secondsWithTone(samples)) * 1000;
    std::cout << "[measured] " << serverName() << ": audio missing around an output switch " << missingMs << " ms\n";
    EXPECT_LE(missingMs, 500) << "the server's sources:\n"
                              << server_->pactl({"list", "short", "sources"}) << "its record streams at the end:\n"
                              << recordStreams;
    // The last second of the tone, heard on the new sink, at the tone's level.
    std::size_t last = samples.size();
    while (last > 0 && std::fabs(samples[last - 1]) < 0.05f) --last;
    ASSERT_GT(last, std::size_t{kPcmRate + 100});
    EXPECT_NEAR(rms(samples, last - kPcmRate - 100, last - 100), kHalfSineLevel, 0.02);
}

// The index of the loaded module whose arguments name this device, as pactl lists it.
std::string moduleOf(const AudioServer& server, const std::string& module, const std::string& argument) {
    std::istringstream listed(server.pactl({"list", "short", "modules"}));
    for (std::string line; std::getline(listed, line);) {
        std::istringstream fields(line);
        std::string index, name;
        fields >> index >> name;
        // The module name must match exactly, the argument may stand anywhere in the line. The
        // first match wins, so the argument has to tell apart modules of the same kind.
        if (name == module && line.find(argument) != std::string::npos) return index;
    }
    // The function returns a value, so a gtest ASSERT cannot be used here; the failure is recorded
    // and the caller goes on with an empty index.
    ADD_FAILURE() << "no " << module << " with " << argument;
    return {};
}

TEST_F(DesktopTest, SystemAudioFollowsAnUnpluggedOutputToTheNewDefault) {
    startServer({.modules = {"module-null-sink sink_name=headset rate=48000 norewinds=1 "
                             "sink_properties=device.description=Headset"}});
    server_->pactl({"set-default-sink", "headset"});
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    constexpr double played = 4.0;
    auto player = server_->startPlaying(server_->makeSine("tone.wav", played, 1000, 0.5), "");
    ASSERT_TRUE(readUntilHeard(0, holdsTone(0.5))) << "the tone never reached the helper";
    // Unplugged: the server moves the player to the remaining speaker and makes it the default.
    server_->pactl({"unload-module", moduleOf(*server_, "module-null-sink", "sink_name=headset")});
    while (!player->wait(0ms)) helper_->readLine(20ms);
    EXPECT_EQ(player->wait(), 0) << player->readStderr();
    readUntilHeard(0, holdsToneToItsEnd(played - 0.5));
    // Where the server's streams and default were at the end, for a gap too long.
    const std::string serverState = server_->pactl({"get-default-sink"}) + "record streams:\n" +
                                    server_->pactl({"list", "short", "source-outputs"}) + "playback streams:\n" +
                                    server_->pactl({"list", "short", "sink-inputs"});
    const auto events = stopAndCollect();

    EXPECT_TRUE(eventsOfType(events, "error").empty());
    const auto samples = pcmSamples(events);
    const double missingMs = (played - secondsWithTone(samples)) * 1000;
    std::cout << "[measured] " << serverName() << ": audio missing around an unplugged output " << missingMs
              << " ms\n";
    EXPECT_LE(missingMs, 500) << "the default sink at the end: " << serverState << "sources:\n"
                              << server_->pactl({"list", "short", "sources"});
    std::size_t last = samples.size();
    while (last > 0 && std::fabs(samples[last - 1]) < 0.05f) --last;
    ASSERT_GT(last, std::size_t{kPcmRate + 100});
    EXPECT_NEAR(rms(samples, last - kPcmRate - 100, last - 100), kHalfSineLevel, 0.02);
}

// PipeWire leaves the choice of a new default to its session manager, which
// first ends the helper's stream on an unplugged sink and then names the new
// default. One that is slow to name it (on a busy machine) must not end "them"
// while an output is left: the helper waits for its choice and records there.
TEST_F(DesktopTest, SystemAudioWaitsForASessionManagerSlowToNameTheNewDefault) {
    if (!AudioServer::onPipeWire()) GTEST_SKIP() << "PulseAudio names the new default itself";
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    ServerClient client(*server_);
    ASSERT_TRUE(client.connected()) << client.failure();
    // The manager is paused as the helper's stream ends; in some rounds it has
    // named the new default by then, and the round is played again.
    bool pausedInTime = false;
    for (int round = 0; round < 10 && !pausedInTime; ++round) {
        server_->pactl({"load-module", "module-null-sink", "sink_name=headset", "rate=48000", "norewinds=1"});
        server_->pactl({"set-default-sink", "headset"});
        // Only the helper's stream on the headset is left to end.
        const auto onHeadsetOnly = [this] {
            return recordsFrom(*server_, "headset.monitor") && !recordsFrom(*server_, "spk.monitor");
        };
        const auto followed = std::chrono::steady_clock::now() + 20s;
        while (!onHeadsetOnly() && std::chrono::steady_clock::now() < followed) readFor(50ms);
        ASSERT_TRUE(onHeadsetOnly()) << "the helper never followed the new headset";
        const auto headset = static_cast<std::uint32_t>(std::stoul(moduleOf(*server_, "module-null-sink", "sink_name=headset")));
        client.whenARecordStreamEnds([this] { server_->pauseSessionManager(true); });
        ASSERT_TRUE(client.unloadModule(headset));
        const auto ended = std::chrono::steady_clock::now() + 10s;
        std::string named;
        while ((named = client.defaultSinkName()) == "headset" && std::chrono::steady_clock::now() < ended) readFor(20ms);
        pausedInTime = named == "@DEFAULT_SINK@";
        // Paused for longer than the helper once waited before it ended the capture.
        if (pausedInTime) readFor(3s);
        server_->pauseSessionManager(false);
        readFor(200ms);
    }
    ASSERT_TRUE(pausedInTime) << "the session manager named the new default before it could be paused, in every round";

    const std::size_t first = helper_->lines().size();
    constexpr double played = 2.0;
    playWhileReading(server_->makeSine("tone.wav", played, 1000, 0.5), "");
    readUntilHeard(first, holdsToneToItsEnd(played - 0.3));
    const auto events = stopAndCollect();

    const auto errors = eventsOfType(events, "error");
    EXPECT_TRUE(errors.empty()) << errors.front().dump();
    const double heard = secondsWithTone(pcmSamples(eventsFrom(*helper_, first)));
    std::cout << "[measured] PipeWire: " << heard << " s of a " << played
              << " s tone heard on the new default, after it was named 3 s late\n";
    EXPECT_GE(heard, played - 0.3);
}

// A host that stops reading, or a helper that is not scheduled at all, for
// longer than the old 20 s bound: every second of the tone still arrives.
struct StallCase {
    const char* name;
    bool freezeHelper;  // SIGSTOP the helper; else the host stops reading its output
    // Length of the stall in seconds. The tone is made three seconds longer than this.
    int seconds;
};

class StallTest : public CaptureProcessTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StallTest, LosesNoMicrophoneAudio) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    // A stall of 25 s gets a tone of 28 s. The sound runs through the whole stall and is still
    // playing when reading resumes, so audio from before, during and after it is counted.
    const double played = GetParam().seconds + 3.0;
    auto player = server_->startPlaying(server_->makeSine("tone.wav", played, 1000, 0.5), "micfeed");
    // SIGSTOP cannot be caught, so the helper does nothing at all until SIGCONT. In the other case
    // the helper keeps running, and the stall is simply that this thread sleeps instead of reading
    // lines.
    if (GetParam().freezeHelper) helper_->signal(SIGSTOP);
    // Neither the host nor the helper moves; the audio waits for them.
    std::this_thread::sleep_for(std::chrono::seconds(GetParam().seconds));
    // Has to come before the reading below, which needs a helper that runs again.
    if (GetParam().freezeHelper) helper_->signal(SIGCONT);
    while (!player->wait(0ms)) helper_->readLine(20ms);
    EXPECT_EQ(player->wait(), 0) << player->readStderr();
    readUntilHeard(0, holdsToneToItsEnd(played - 0.3));
    const auto events = stopAndCollect();

    EXPECT_TRUE(eventsOfType(events, "error").empty());
    const double heard = secondsWithTone(pcmSamples(events));
    std::cout << "[measured] " << serverName() << ": " << heard << " s of a " << played << " s tone after a "
              << GetParam().seconds << " s " << (GetParam().freezeHelper ? "frozen helper" : "host stall") << "\n";
    // The allowance is 0.3 s whatever the length of the stall: 27.7 s of 28, or 32.7 s of 33.
    // Audio thrown away during the stall would exceed it at once.
    EXPECT_GE(heard, played - 0.3);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StallTest,
                         ::testing::Values(StallCase{"HostStopsReading", false, 25},
                                           StallCase{"HelperFrozen", true, 30}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// In a room (what plays reaches the microphone again), with the far side
// speaking: a host that stops reading, or a helper that is not scheduled,
// leaves seconds of both the microphone's audio and what played waiting. The
// far side still stays out of "me", during the stall and after it. parec on the
// microphone beside the helper records the echo as it was heard.
class EchoThroughAStallTest : public CaptureProcessTest, public ::testing::WithParamInterface<StallCase> {};

TEST_P(EchoThroughAStallTest, FarSideStaysOutOfTheMicrophone) {
    startServer();
    server_->makeRoom(200ms, 100);
    const auto heardRaw = server_->directory() + "/heard.raw";
    Process recorder({AudioServer::tool("parec"), "--device=mic", "--format=s16le", "--rate=24000", "--channels=1",
                      "--raw", heardRaw},
                     {server_->environment(), false});
    startHelper({"--source", "me", "--pcm"});
    EXPECT_EQ(waitUntilCapturing().value("voiceProcessing", false), true);
    const Samples far = synthesize(
        "The shipment left the warehouse on Monday and should arrive before the weekend. "
        "The finance team will review the budget numbers on Thursday afternoon.");
    const auto farFile = server_->directory() + "/far.wav";
    writeWav16(farFile, far);
    const double farSeconds = static_cast<double>(far.size()) / kSpeechRate;

    const std::size_t first = helper_->lines().size();
    auto player = server_->startPlaying(farFile, "spk");
    // The canceller has found the echo well before the stall.
    constexpr double kStallAt = 2.5;
    ASSERT_TRUE(readUntilHeard(first, [](const std::vector<float>& samples) { return samples.size() >= kStallAt * kPcmRate; }));
    // The stall's length is the host's own timing, not a wait for the helper.
    if (GetParam().freezeHelper) {
        helper_->signal(SIGSTOP);
        std::this_thread::sleep_for(std::chrono::seconds(GetParam().seconds));
        helper_->signal(SIGCONT);
    } else {
        ASSERT_TRUE(helper_->waitUntilOutputPipeFull());
        std::this_thread::sleep_for(std::chrono::seconds(GetParam().seconds));
    }
    while (!player->wait(0ms)) helper_->readLine(20ms);
    EXPECT_EQ(player->wait(), 0) << player->readStderr();
    ASSERT_TRUE(readUntilHeard(first, [&](const std::vector<float>& samples) {
        return samples.size() >= (farSeconds + 0.5) * kPcmRate;
    }));
    const auto events = stopAndCollect();
    recorder.signal(SIGINT);
    EXPECT_TRUE(recorder.wait(10s));

    // From the stall to the end of the far side's speech, in both: the echo
    // comes 0.2 s after the far side's first sound.
    const auto span = [&](const std::vector<float>& samples, std::size_t echoStart) {
        const auto from = std::min(samples.size(), echoStart + static_cast<std::size_t>(kStallAt * kPcmRate));
        const auto to = std::min(samples.size(), echoStart + static_cast<std::size_t>(farSeconds * kPcmRate));
        return rms(samples, from, to);
    };
    const auto heard = readRawInt16(heardRaw);
    const double echo = span(heard, firstLoud(heard, 0.02f));
    const double left = span(pcmSamples(eventsFrom(*helper_, first)), static_cast<std::size_t>(0.2 * kPcmRate));
    const double reduction = 20 * std::log10(left / echo);
    std::cout << "[measured] " << serverName() << ": the far side's echo at " << 20 * std::log10(echo)
              << " dBFS, in \"me\" " << reduction << " dB from it, through a " << GetParam().seconds << " s "
              << (GetParam().freezeHelper ? "frozen helper" : "host stall") << "\n";
    EXPECT_LT(reduction, -15.0);
}

INSTANTIATE_TEST_SUITE_P(Stalls, EchoThroughAStallTest,
                         ::testing::Values(StallCase{"HostStopsReading", false, 3},
                                           StallCase{"HelperFrozen", true, 4}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

struct SourceSwitch {
    const char* name;
    // Empty means that the helper was given no device and has to follow the default source.
    std::vector<std::string> device;  // --device arguments
    const char* heardFeed;            // the sink whose sound the helper should hear after the switch
    const char* silentFeed;
};

class DefaultSourceSwitchTest : public CaptureProcessTest, public ::testing::WithParamInterface<SourceSwitch> {};

TEST_P(DefaultSourceSwitchTest, MicrophoneFollowsTheDefaultOnlyWithoutAChosenDevice) {
    startServer({.modules = {"module-null-sink sink_name=feed2 channels=1 rate=48000 norewinds=1",
                             "module-remap-source source_name=mic2 master=feed2.monitor channels=1 "
                             "source_properties=device.description=SecondMic"}});
    std::vector<std::string> arguments{"--source", "me", "--pcm"};
    arguments.insert(arguments.end(), GetParam().device.begin(), GetParam().device.end());
    startHelper(arguments);
    waitUntilCapturing();
    server_->pactl({"set-default-source", "mic2"});
    if (GetParam().device.empty()) {
        // Following the default: wait until the server shows the helper recording the new one.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!recordsFrom(*server_, "mic2")) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                << "the helper never recorded the new default; the server's default: "
                << server_->pactl({"get-default-source"}) << "its record streams:\n"
                << server_->pactl({"list", "short", "source-outputs"}) << "its sources:\n"
                << server_->pactl({"list", "short", "sources"});
            helper_->readLine(20ms);
        }
    }
    readFor(500ms);
    const std::string tone = server_->makeSine("tone.wav", 1.0, 1000, 0.5);

    std::size_t first = helper_->lines().size();
    playWhileReading(tone, GetParam().silentFeed);
    EXPECT_LT(loudestLevel(eventsFrom(*helper_, first)), 0.01);
    first = helper_->lines().size();
    playWhileReading(tone, GetParam().heardFeed);
    EXPECT_NEAR(loudestLevel(eventsFrom(*helper_, first)), kHalfSineLevel, 0.02);
    const auto events = stopAndCollect();
    EXPECT_TRUE(eventsOfType(events, "error").empty());
    EXPECT_EQ(eventsOfType(events, "ready").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Choices, DefaultSourceSwitchTest,
                         ::testing::Values(SourceSwitch{"DefaultInput", {}, "feed2", "micfeed"},
                                           SourceSwitch{"ChosenDevice", {"--device", "mic"}, "micfeed", "feed2"}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(DesktopTest, ChosenDeviceThatComesBackIsRecordedAgain) {
    startServer({.modules = {"module-null-sink sink_name=feed2 channels=1 rate=48000 norewinds=1"}});
    const std::string remap = "module-remap-source source_name=mic2 master=feed2.monitor channels=1 "
                              "source_properties=device.description=Headset";
    // Loads the remap module and returns its index, which unloading needs. The text is split at
    // spaces because pactl takes the arguments as separate words, so no value in it may contain a
    // space. pactl prints the index on a line of its own, hence the cut at the newline.
    auto load = [&] {
        std::vector<std::string> arguments{"load-module"};
        std::istringstream words(remap);
        for (std::string word; words >> word;) arguments.push_back(word);
        std::string index = server_->pactl(arguments);
        return index.substr(0, index.find('\n'));
    };
    const std::string module = load();
    startHelper({"--source", "me", "--pcm", "--device", "mic2"});
    waitUntilCapturing();

    server_->pactl({"unload-module", module});  // unplugged
    // Without this wait the device could be back before the helper noticed the loss, and the test
    // would pass without a recovery.
    waitUntilNotReady();

    load();  // plugged in again
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!recordsFrom(*server_, "mic2")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never recorded the device again";
        helper_->readLine(20ms);
    }
    const std::size_t first = helper_->lines().size();
    playWhileReading(server_->makeSine("tone.wav", 1.0, 1000, 0.5), "feed2");
    EXPECT_NEAR(loudestLevel(eventsFrom(*helper_, first)), kHalfSineLevel, 0.02);
    EXPECT_TRUE(eventsOfType(stopAndCollect(), "error").empty());
}

TEST_F(DesktopTest, MicrophoneResumesWhenTheServerComesBack) {
    startServer();
    startHelper({"--source", "me", "--pcm"});
    waitUntilCapturing();
    server_->kill();
    waitUntilNotReady();
    ASSERT_TRUE(server_->restart()) << server_->failure();
    const auto returned = std::chrono::steady_clock::now();
    // Skips the lines written before the server returned, so that PCM from before the kill does
    // not count as a resumption.
    std::size_t first = helper_->lines().size();
    std::optional<double> resumedAfter;
    // Waits up to 5 s although 2 s is the limit checked below, so a resumption after 3 s is still
    // measured and printed before it fails.
    while (!resumedAfter && std::chrono::steady_clock::now() - returned < 5s) {
        helper_->readLine(20ms);
        for (; first < helper_->lines().size(); ++first) {
            // Readings and other events are passed over; a line without a type gives the empty
            // string and does not throw.
            if (json::parse(helper_->lines()[first]).value("type", "") == "pcm") {
                resumedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count();
                break;
            }
        }
    }
    ASSERT_TRUE(resumedAfter) << "no PCM after the server came back";
    std::cout << "[measured] " << serverName() << ": first PCM of \"me\" " << *resumedAfter * 1000
              << " ms after the server's return\n";
    EXPECT_LE(*resumedAfter, 2.0);

    first = helper_->lines().size();
    playWhileReading(server_->makeSine("tone.wav", 1.0, 1000, 0.5), "micfeed");
    const auto after = eventsFrom(*helper_, first);
    EXPECT_NEAR(loudestLevel(after), kHalfSineLevel, 0.02);
    const auto samples = pcmSamples(after);
    ASSERT_FALSE(samples.empty());
    // The level comes from the meter's events, this peak from the PCM itself, so the two paths are
    // checked separately after the restart.
    EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), 0.5, 0.02);
    EXPECT_TRUE(eventsOfType(stopAndCollect(0), "error").empty());
}

class StereoLevelTest : public CaptureProcessTest, public ::testing::WithParamInterface<double> {};

TEST_P(StereoLevelTest, SystemAudioKeepsTheLevelOfAStereoToneAndDoesNotClip) {
    const double amplitude = GetParam();
    startServer();
    startHelper({"--source", "them", "--pcm"});
    waitUntilCapturing();
    playWhileReading(server_->makeSine("stereo.wav", 1.0, 1000, amplitude, 48000, 2), "spk");
    const auto events = stopAndCollect();

    const double level = loudestLevel(events);
    std::cout << "[measured] " << serverName() << ": level of a " << amplitude << " stereo sine " << level << "\n";
    // Within 0.5 dB of the level of the same tone in mono.
    const double expected = amplitude / std::sqrt(2.0);
    // Half a decibel is a factor of 10^(0.5/20), about 1.059, and its inverse is 0.944. For
    // amplitude 0.5 the level may lie between 0.334 and 0.374.
    EXPECT_GE(level, expected * 0.944);
    EXPECT_LE(level, expected * 1.059);
    const auto samples = pcmSamples(events);
    ASSERT_FALSE(samples.empty());
    // A downmix that added the two equal channels would bring the 0.95 tone to 1.9 and flatten its
    // peaks at full scale, which this count would find.
    const auto clipped =
        std::count_if(samples.begin(), samples.end(), [](float sample) { return std::fabs(sample) >= 0.999f; });
    EXPECT_EQ(clipped, 0);
    EXPECT_NEAR(*std::max_element(samples.begin(), samples.end()), amplitude, 0.03);
}

// The numbers contain a dot, which gtest does not accept in a test name, so words are chosen by
// value.
INSTANTIATE_TEST_SUITE_P(Amplitudes, StereoLevelTest, ::testing::Values(0.5, 0.95),
                         [](const auto& testInfo) { return testInfo.param < 0.9 ? "Half" : "Loud"; });

TEST_F(DesktopTest, StopDuringStartWritesNothingAfterStopped) {
    startServer();
    // Stops at every moment of the start, for both sources, several helpers at a time.
    constexpr int kRuns = 48;
    constexpr int kAtOnce = 6;
    for (int batch = 0; batch < kRuns / kAtOnce; ++batch) {
        std::vector<std::unique_ptr<Process>> helpers;
        for (int i = 0; i < kAtOnce; ++i) {
            // Odd helpers capture system audio, even ones the microphone, so a batch starts three
            // of each against the same server.
            const char* source = i % 2 ? "them" : "me";
            helpers.push_back(std::make_unique<Process>(
                std::vector<std::string>{BRISVALE_AUDIO_BINARY, "--source", source, "--pcm"},
                Process::Options{server_->environment(), false}));
        }
        for (int i = 0; i < kAtOnce; ++i) {
            // The waits add up over a batch, as its helpers were started together. In the first
            // batch the stops come about 0, 1, 3, 3, 4 and 6 ms after the loop begins, in the last
            // about 28, 57, 87, 115, 144 and 174 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(4 * batch + i % 3));
            helpers[i]->write("stop\n");
        }
        for (auto& helper : helpers) {
            // The output is read to its end before the wait; a helper blocked on a full pipe could
            // otherwise never exit.
            const auto events = parseEvents(helper->readRemainingOutput());
            const auto status = helper->wait();
            EXPECT_EQ(status, 0) << helper->readStderr();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back(), (json{{"type", "stopped"}}));
            EXPECT_TRUE(eventsOfType(events, "error").empty()) << events.back();
        }
    }
}

TEST_F(DesktopTest, HostThatStopsReadingKeepsTheHelpersMemoryBounded) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own bookkeeping of freed memory hides the helper's";
#endif
    // A 96 kHz six-channel microphone: 2.3 MB of audio a second piles up while nobody reads.
    startServer({.modules = {"module-null-sink sink_name=feed6 channels=6 rate=96000 norewinds=1",
                             "module-remap-source source_name=mic6 master=feed6.monitor channels=6 "
                             "source_properties=device.description=StudioMic"}});
    startHelper({"--source", "me", "--pcm", "--device", "mic6"});
    const json ready = waitUntilCapturing();
    const auto stalled = std::chrono::steady_clock::now();
    // Measures from the fixed start of the stall, so the time spent on the first measurement does
    // not push the second back: the two stay ten seconds apart.
    auto peakAfter = [&](std::chrono::seconds elapsed) {
        std::this_thread::sleep_until(stalled + elapsed);
        return peakResidentKiB(helper_->pid());
    };
    const long atStart = peakResidentKiB(helper_->pid());
    const long filled = peakAfter(24s);  // the queue holds 20 s by now
    const long atEnd = peakAfter(34s);
    std::cout << "[measured] " << serverName() << ": peak memory of a stalled " << ready["inputChannels"]
              << "-channel microphone " << atStart / 1024 << " MB before, " << filled / 1024 << " MB after 24 s, "
              << atEnd / 1024 << " MB after 34 s\n";
    // Unbounded, ten more seconds would add 23 MB (12 MB at PipeWire's 48 kHz).
    EXPECT_LT(atEnd - filled, 5 * 1024);
    // The growth check alone would accept a queue that is bounded but far too large. In KiB, this
    // caps the whole process at 200 MB; 20 s of this microphone are about 46 MB.
    EXPECT_LT(atEnd, 200 * 1024);
    const auto events = stopAndCollect();
    EXPECT_TRUE(eventsOfType(events, "error").empty());
}

}  // namespace
}  // namespace brisvale::testing
