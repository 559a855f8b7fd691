// How fast a vocabulary takes effect (not a test): brisvale-audio --source
// them started with a vocabulary of 20 names (--configured-input) and without
// one, in alternating runs against one private audio server. In each run a
// sentence with two of the names is played as soon as "ready" comes. Prints,
// per run and as medians: start to "ready", playback start to the first
// non-empty partial text, the sentence's words in the final text, and the
// helper's peak resident memory.
//
//   vocabulary_bench [runs per kind (default 5)] [phrases (default 20)]
//
// Target: the first partial with the vocabulary within 0.5 s of that without.
#include "support/AudioServer.h"
#include "support/ContinuousSpeech.h"
#include "support/Process.h"
#include "support/ProcessMemory.h"
#include "support/SpeechFixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace brisvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

const char* const kSentence = "Please ask Siobhan to restart the Kubernetes cluster before lunch.";

const std::vector<std::string> kNames = {
    "Siobhan",  "Kubernetes", "Anaïs",  "Nguyen",    "Okonkwo", "Xiomara", "Brisvale", "Zephyrine", "Grafana", "Terraform",
    "Prometheus", "PostgreSQL", "Aoife", "Saoirse", "Tadhg",   "Niamh",   "Dagmar",   "Ingrid",    "Kafka",   "Node.js"};

struct Run {
    double ready = 0;         // seconds from the start of the helper to "ready"
    double firstPartial = -1;  // seconds from the start of playback to the first non-empty text
    std::size_t wordsRight = 0;
    double peakMegabytes = 0;
};

Run runOnce(const testing::AudioServer& server, const std::string& wav, const std::vector<std::string>& phrases) {
    Run run;
    std::vector<std::string> arguments = {BRISVALE_AUDIO_BINARY, "--source", "them"};
    if (!phrases.empty()) arguments.push_back("--configured-input");
    const auto spawned = Clock::now();
    testing::Process helper(arguments, {server.environment(), false});
    if (!phrases.empty()) helper.write(json{{"type", "configure"}, {"phrases", phrases}}.dump() + "\n");
    if (!helper.waitForEvent("ready", 30s)) return run;
    const auto ready = Clock::now();
    run.ready = std::chrono::duration<double>(ready - spawned).count();
    const auto player = server.startPlaying(wav, "spk");
    std::string finalText;
    const auto take = [&](const json& event) {
        if (event.value("type", "") != "transcript") return;
        const auto text = event.value("text", "");
        if (run.firstPartial < 0 && !text.empty()) {
            run.firstPartial = std::chrono::duration<double>(Clock::now() - ready).count();
        }
        if (event.value("final", false)) finalText += (finalText.empty() ? "" : " ") + text;
    };
    // Until the sentence is final (its last word), at most 30 s.
    const auto until = Clock::now() + 30s;
    while (Clock::now() < until && testing::normalizedWords(finalText).size() < testing::normalizedWords(kSentence).size()) {
        if (auto line = helper.readLine(50ms)) take(json::parse(*line));
    }
    run.peakMegabytes = static_cast<double>(testing::peakResidentKiB(helper.pid())) / 1024.0;
    helper.write("stop\n");
    for (const auto& event : testing::parseEvents(helper.readRemainingOutput())) take(event);
    helper.wait();
    const auto said = testing::normalizedWords(kSentence);
    const auto wrong = testing::wordErrors(said, testing::normalizedWords(finalText));
    run.wordsRight = static_cast<std::size_t>(std::count(wrong.begin(), wrong.end(), false));
    return run;
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    const auto count = static_cast<std::size_t>(std::clamp(argc > 2 ? std::atoi(argv[2]) : 20, 1, 20));
    const std::vector<std::string> phrases(kNames.begin(), kNames.begin() + static_cast<std::ptrdiff_t>(count));
    testing::TemporaryFolder folder;
    const auto wav = (folder.path() / "sentence.wav").string();
    testing::writeWav16(wav, testing::joined({testing::synthesize(kSentence), testing::quietNoise(1.5)}));
    testing::AudioServer server;
    if (!server.ready()) {
        std::printf("audio server: %s\n", server.failure().c_str());
        return 1;
    }
    const auto words = testing::normalizedWords(kSentence).size();
    std::printf("\"%s\" (%zu words) played at \"ready\"; vocabulary of %zu names\n", kSentence, words, count);
    std::printf("%-12s %8s %14s %8s %8s\n", "run", "ready s", "1st partial s", "words", "peak MB");
    std::vector<double> partials[2], readies[2], peaks[2];
    for (int i = 0; i < runs; ++i) {
        // Alternate which kind goes first, so that neither always meets a warmer machine.
        for (int k = 0; k < 2; ++k) {
            const int kind = (i + k) % 2;  // 0: none, 1: vocabulary
            const Run run = runOnce(server, wav, kind ? phrases : std::vector<std::string>{});
            std::printf("%-12s %8.2f %14.2f %5zu/%zu %8.0f\n", kind ? "vocabulary" : "none", run.ready, run.firstPartial,
                        run.wordsRight, words, run.peakMegabytes);
            std::fflush(stdout);
            partials[kind].push_back(run.firstPartial);
            readies[kind].push_back(run.ready);
            peaks[kind].push_back(run.peakMegabytes);
        }
    }
    std::printf("median ready: none %.2f s, vocabulary %.2f s\n", median(readies[0]), median(readies[1]));
    std::printf("median first partial: none %.2f s, vocabulary %.2f s (difference %.2f s)\n", median(partials[0]),
                median(partials[1]), median(partials[1]) - median(partials[0]));
    std::printf("median peak memory: none %.0f MB, vocabulary %.0f MB (difference %.0f MB)\n", median(peaks[0]),
                median(peaks[1]), median(peaks[1]) - median(peaks[0]));
    return 0;
}
