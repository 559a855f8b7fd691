// The whole helper on a minute of flite conversation played through a private
// audio server (not a test). brisvale-audio --source them captures the virtual
// speaker's monitor and transcribes it on the device. Prints:
//   - real-time factor (CPU seconds per audio second) of the recogniser thread
//     and of the whole helper process;
//   - delay from the end of a word in the played audio to its first appearance
//     in a "transcript" event, median and 90th percentile (word ends from an
//     offline pass of the same decoder over the same audio; the clock starts
//     when the player starts, so server start-up latency counts as delay);
//   - peak resident memory of the helper; word error rate of its final text.
// Targets: real-time factor at most 0.25, median delay at most 0.8 s, resident
// memory under 150 MB.
#include "Conversation.h"
#include "HelperSupport.h"
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/AudioServer.h"
#include "support/Process.h"
#include "support/ProcessMemory.h"
#include "support/SpeechFixture.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

using namespace brisvale;
using namespace std::chrono_literals;
using bench::cpuSeconds;
using bench::percentile;
using bench::referenceWords;
using testing::writeWav16;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

int main() {
    testing::TemporaryFolder folder;
    const testing::Samples audio = bench::conversationAudio(testing::quietNoise(0.5));
    const double audioSeconds = static_cast<double>(audio.size()) / testing::kSpeechRate;
    const auto wav = (folder.path() / "conversation.wav").string();
    writeWav16(wav, audio);
    const std::string script = bench::scriptOf("");
    std::printf("audio: %.1f s of flite rms speech, %zu words, played on the virtual speaker\n", audioSeconds,
                testing::normalizedWords(script).size());

    const auto reference = referenceWords(audio);

    testing::AudioServer server;
    if (!server.ready()) {
        std::printf("audio server: %s\n", server.failure().c_str());
        return 1;
    }
    testing::Process helper({BRISVALE_AUDIO_BINARY, "--source", "them"}, {server.environment(), false});
    if (!helper.waitForEvent("ready")) return 1;
    for (;;) {
        const auto source = helper.waitForEvent("source", 5s);
        if (!source) return 1;
        if (source->value("ready", false)) break;
    }
    const double cpuBefore = cpuSeconds(helper.pid());
    const double recognizerBefore = cpuSeconds(helper.pid(), "bv-recognizer");

    std::vector<std::pair<double, json>> transcripts;  // seconds since the player started
    const auto start = Clock::now();
    testing::Process player({"/usr/bin/paplay", "--device=spk", wav}, {server.environment(), true});
    const auto readSome = [&] {
        if (auto line = helper.readLine(20ms)) {
            const json event = json::parse(*line);
            if (event.value("type", "") == "transcript") {
                transcripts.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), event);
            }
        }
    };
    while (!player.wait(0ms)) readSome();
    const auto until = Clock::now() + 3s;
    while (Clock::now() < until) readSome();
    const double cpu = cpuSeconds(helper.pid()) - cpuBefore;
    const double recognizerCpu = cpuSeconds(helper.pid(), "bv-recognizer") - recognizerBefore;
    const long peakKiB = testing::peakResidentKiB(helper.pid());
    helper.write("stop\n");
    for (const auto& event : testing::parseEvents(helper.readRemainingOutput())) {
        if (event.value("type", "") == "transcript") {
            transcripts.emplace_back(std::chrono::duration<double>(Clock::now() - start).count(), event);
        }
    }
    helper.wait();

    std::string finalText;
    for (const auto& [when, event] : transcripts) {
        if (event["final"].get<bool>()) finalText += (finalText.empty() ? "" : " ") + event["text"].get<std::string>();
    }
    const auto delays = bench::firstTextDelays(transcripts, reference);

    std::printf("real-time factor: recogniser thread %.3f, whole helper %.3f (CPU seconds per audio second)\n",
                recognizerCpu / audioSeconds, cpu / audioSeconds);
    std::printf("delay from word end to first transcript event: median %.2f s, 90th percentile %.2f s (%zu words)\n",
                percentile(delays, 0.5), percentile(delays, 0.9), delays.size());
    std::printf("peak resident memory of the helper: %.0f MB\n", static_cast<double>(peakKiB) / 1024.0);
    std::printf("word error rate of the final text: %.1f %%\n", 100 * testing::wordErrorRate(script, finalText));
    return 0;
}
