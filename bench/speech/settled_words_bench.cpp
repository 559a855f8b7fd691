// How far before the decoding point a word is settled (not a test): the
// decoder over a continuous track in two voices, as the recognizer drives it.
// Prints, by how far a word's end lies before the point where it was seen:
//   - for the words of the utterance in progress (partial words), how often
//     the final passes at the utterance's end change them (text, or start or
//     end by more than 30 ms);
//   - for the words of an utterance cut in running speech (every few seconds,
//     without a pause), how often they differ from a pass that ends its
//     utterances only where the voice activity ends (text, or start by more
//     than 50 ms).
// These choose what the recognizer calls settled: the words of ended
// utterances, and at a cut in speech those that end at least 0.5 s before it.
//
//   settled_words_bench [seconds of speech (default 180)]
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/ContinuousSpeech.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

using namespace brisvale;
namespace ps = consumers::pocketsphinx;

namespace {

constexpr std::size_t kCheck = 1600;  // the recognizer looks at the decoder every 100 ms
constexpr int kFrameSamples = 160;

// Changed and total words per 0.1 s of distance (the last bin holds the rest).
using Bins = std::map<int, std::pair<long, long>>;

void count(Bins& bins, int distanceFrames, bool changed) {
    auto& bin = bins[std::min(30, std::max(0, distanceFrames) / 10)];
    bin.second += 1;
    bin.first += changed ? 1 : 0;
}

void print(const char* title, const Bins& bins) {
    std::printf("%s\n  word end before the point   words   changed\n", title);
    for (const auto& [bin, counts] : bins) {
        const std::string range = bin == 30 ? "3.0 or more" : std::to_string(bin / 10.0).substr(0, 3) + " to " +
                                                                  std::to_string((bin + 1) / 10.0).substr(0, 3);
        std::printf("  %-26s %8ld %9.3f\n", (range + " s").c_str(), counts.second,
                    static_cast<double>(counts.first) / static_cast<double>(counts.second));
    }
}

std::unique_ptr<ps::Decoder> startedDecoder() {
    auto decoder = ps::Decoder::load(ps::installedModels(ps::installedModelFolder()).at(0));
    if (!decoder || !decoder->startStream()) std::exit(1);
    return decoder;
}

// Partial words against the final words of their utterance.
Bins partialWords(const testing::Samples& audio) {
    auto decoder = startedDecoder();
    struct Seen {
        ps::DecodedWord word;
        int atFrame;
    };
    std::vector<Seen> seen;
    Bins bins;
    bool wasInSpeech = false;
    for (std::size_t at = 0; at + kCheck <= audio.size(); at += kCheck) {
        decoder->process({audio.data() + at, kCheck});
        const int frame = static_cast<int>((at + kCheck) / kFrameSamples);
        const bool speech = decoder->inSpeech();
        auto partial = decoder->partialWords();
        if (wasInSpeech && !speech && !partial.empty()) {
            std::vector<ps::DecodedWord> final;
            decoder->finishUtterance(final);
            for (const auto& [word, atFrame] : seen) {
                bool kept = false;
                for (const auto& f : final) {
                    kept = kept || (f.text == word.text && std::abs(f.startFrame - word.startFrame) <= 3 &&
                                    std::abs(f.endFrame - word.endFrame) <= 3);
                }
                count(bins, atFrame - word.endFrame, !kept);
            }
            seen.clear();
        } else {
            for (const auto& word : partial) seen.push_back({word, frame});
        }
        wasInSpeech = speech;
    }
    return bins;
}

// All words of a pass, utterances ended where the voice activity ends and,
// with cutEvery, also in speech every cutEvery seconds (the cut frames in cuts).
std::vector<ps::DecodedWord> pass(const testing::Samples& audio, double cutEvery, std::vector<int>& cuts) {
    auto decoder = startedDecoder();
    std::vector<ps::DecodedWord> all;
    std::vector<ps::DecodedWord> words;
    bool wasInSpeech = false;
    int lastCut = 0;
    for (std::size_t at = 0; at + kCheck <= audio.size(); at += kCheck) {
        decoder->process({audio.data() + at, kCheck});
        const int frame = static_cast<int>((at + kCheck) / kFrameSamples);
        const bool speech = decoder->inSpeech();
        const bool cut = cutEvery > 0 && speech && frame - lastCut >= cutEvery * 100;
        if ((wasInSpeech && !speech) || cut) {
            decoder->finishUtterance(words);
            all.insert(all.end(), words.begin(), words.end());
            if (cut) cuts.push_back(frame);
            lastCut = frame;
        }
        wasInSpeech = speech;
    }
    decoder->finishUtterance(words);
    all.insert(all.end(), words.begin(), words.end());
    return all;
}

Bins cutWords(const testing::Samples& audio, std::size_t& cutCount) {
    std::vector<int> none;
    std::vector<int> cuts;
    const auto reference = pass(audio, 0, none);
    const auto cut = pass(audio, 2.3, cuts);
    cutCount = cuts.size();
    Bins bins;
    for (const auto& word : cut) {
        int next = -1;
        for (int frame : cuts) {
            if (frame >= word.endFrame) {
                next = frame;
                break;
            }
        }
        if (next < 0) continue;
        bool same = false;
        for (const auto& r : reference) same = same || (r.text == word.text && std::abs(r.startFrame - word.startFrame) <= 5);
        count(bins, next - word.endFrame, !same);
    }
    return bins;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 180;
    const auto track = testing::continuousTrack(seconds, 11, {"rms", "slt"});
    std::printf("track: %.1f s of flite speech (rms and slt), %zu words\n", track.seconds(), track.words.size());
    print("partial words, changed by the final passes at their utterance's end:", partialWords(track.audio));
    std::size_t cuts = 0;
    const auto bins = cutWords(track.audio, cuts);
    std::printf("%zu cuts in speech\n", cuts);
    print("words of an utterance cut in speech, against a pass without those cuts:", bins);
    return 0;
}
