// Dictation on a busy machine (not a test): a long continuous track played
// through a private audio server into brisvale-audio --source them, while the
// helper may run only a fixed share of the time (stopped and continued by
// signals, every 100 ms), against the batch decoder pocketsphinx_continuous
// -infile over the same audio with the helper's search settings. Prints word error rates (both
// against the script, and the helper against the batch decoder), how late the
// final text came (from a word's place in the track to the final event that
// holds it, by word count), the longest time without a transcript event while
// the track played, and how many words came only with the stop.
//
//   busy_bench [minutes (default 3)] [share of CPU time in percent (default 10)]
//
// Targets: no silence longer than the final passes of a long utterance take at
// that share; all words final once the helper is let go; WER against the batch
// decoder as low as an unhindered run gives.
// The helper is let go when the track ends and stopped once it has caught up.
#include "HelperSupport.h"
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/AudioServer.h"
#include "support/ContinuousSpeech.h"
#include "support/Process.h"
#include "support/Throttle.h"

#include <csignal>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

using namespace brisvale;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::string batchDecode(const std::string& wav, const std::string& outputPath) {
    namespace ps = consumers::pocketsphinx;
    const auto model = ps::installedModels(ps::installedModelFolder()).at(0);
    const std::string command = "pocketsphinx_continuous -infile " + testing::shellQuoted(wav) + " -hmm " +
                                testing::shellQuoted(model.acousticModel) + " -lm " + testing::shellQuoted(model.languageModel) +
                                " -dict " + testing::shellQuoted(model.dictionary) +
                                " -topn 2 -pl_window 5 -maxwpf 20 -logfn /dev/null > " + testing::shellQuoted(outputPath);
    if (std::system(command.c_str()) != 0) return {};
    std::ifstream output(outputPath);
    std::string text;
    for (std::string line; std::getline(output, line);) text += (text.empty() ? "" : " ") + line;
    return text;
}

struct Final {
    double at = 0;  // seconds since the player started
    std::string text;
};

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 3.0;
    const double share = (argc > 2 ? std::atof(argv[2]) : 10.0) / 100.0;
    testing::TemporaryFolder folder;
    const auto track = testing::continuousTrack(minutes * 60);
    const auto wav = (folder.path() / "track.wav").string();
    testing::writeWav16(wav, testing::joined({track.audio, testing::quietNoise(1.0)}));
    std::printf("track: %.1f s of flite rms speech, %zu words; helper runs %.0f %% of the time\n", track.seconds(),
                track.words.size(), share * 100);
    const std::string batch = batchDecode(wav, (folder.path() / "batch.txt").string());

    testing::AudioServer server;
    if (!server.ready()) {
        std::printf("audio server: %s\n", server.failure().c_str());
        return 1;
    }
    testing::Process helper({BRISVALE_AUDIO_BINARY, "--source", "them"}, {server.environment(), false});
    if (!helper.waitForEvent("ready", 30s)) return 1;
    for (;;) {
        const auto source = helper.waitForEvent("source", 5s);
        if (!source) return 1;
        if (source->value("ready", false)) break;
    }
    const auto start = Clock::now();
    const auto since = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    std::vector<Final> finals;
    std::vector<double> transcriptTimes;
    std::size_t rotations = 0;
    bool stopped = false;
    double stopAt = 0;
    const auto take = [&](const json& event) {
        const auto type = event.value("type", "");
        if (type == "transcript") {
            transcriptTimes.push_back(since());
            if (event.value("final", false)) finals.push_back({since(), event.value("text", "")});
        } else if (type == "recognizer-started" && event.value("reason", "") == "rotation") {
            ++rotations;
        } else if (type == "stopped") {
            stopped = true;
        }
    };
    double playbackEnd = 0;
    {
        testing::Throttle throttle(helper.pid(), share);
        testing::Process player({"/usr/bin/paplay", "--device=spk", wav}, {server.environment(), true});
        while (!player.wait(0ms)) {
            if (auto line = helper.readLine(20ms)) take(json::parse(*line));
        }
        playbackEnd = since();
    }
    // Let go, the helper catches up: until its last transcript event is final
    // and 3 s pass without another (at most two minutes).
    bool lastWasFinal = false;
    double lastTranscript = since();
    while (since() < playbackEnd + 120 && !(lastWasFinal && since() > lastTranscript + 3)) {
        if (auto line = helper.readLine(20ms)) {
            const auto event = json::parse(*line);
            take(event);
            if (event.value("type", "") == "transcript") {
                lastWasFinal = event.value("final", false);
                lastTranscript = since();
            }
        }
    }
    const double caughtUp = lastTranscript;
    helper.write("stop\n");
    stopAt = since();
    const std::size_t finalsBeforeStop = finals.size();
    while (!stopped) {
        auto line = helper.readLine(30s);
        if (!line) break;
        take(json::parse(*line));
    }
    const double stoppedAt = since();
    helper.wait();

    std::string text;
    std::size_t wordsBeforeStop = 0;
    std::vector<double> delays;
    for (std::size_t i = 0; i < finals.size(); ++i) {
        text += (text.empty() ? "" : " ") + finals[i].text;
        const auto count = testing::normalizedWords(text).size();
        if (i < finalsBeforeStop) wordsBeforeStop = count;
        if (count > 0 && count <= track.words.size()) delays.push_back(finals[i].at - track.words[count - 1].time);
    }
    double longestGap = 0;
    double previous = 0;
    for (double at : transcriptTimes) {
        if (at > playbackEnd) break;
        longestGap = std::max(longestGap, at - previous);
        previous = at;
    }
    longestGap = std::max(longestGap, playbackEnd - previous);
    std::sort(delays.begin(), delays.end());
    const auto percentile = [&](double p) {
        return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, static_cast<std::size_t>(p * delays.size()))];
    };
    const auto words = testing::normalizedWords(text).size();
    std::printf("WER against the script: helper %.1f %%, batch %.1f %%; helper against batch %.1f %%\n",
                100 * testing::wordErrorRate(track.script, text), 100 * testing::wordErrorRate(track.script, batch),
                100 * testing::wordErrorRate(batch, text));
    std::printf("final words: %zu (batch %zu), %zu of them before the stop; caught up %.1f s after the track; stop took %.1f s\n",
                words, testing::normalizedWords(batch).size(), wordsBeforeStop, caughtUp - playbackEnd, stoppedAt - stopAt);
    std::printf("delay of final text: median %.1f s, 90th percentile %.1f s, largest %.1f s\n", percentile(0.5),
                percentile(0.9), delays.empty() ? 0.0 : delays.back());
    std::printf("while playing: %zu transcript events, longest gap %.1f s; rotations %zu\n",
                static_cast<std::size_t>(std::count_if(transcriptTimes.begin(), transcriptTimes.end(),
                                                       [&](double at) { return at <= playbackEnd; })),
                longestGap, rotations);
    return 0;
}
