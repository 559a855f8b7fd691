// What a vocabulary costs ordinary speech (not a test): the helper's decoder
// alone, offline, over the continuous two-voice track of continuous_bench,
// once without phrases and once with its ten names, cut the same way (where
// the voice activity ends, and after 20 s at the first short pause after a
// word). Prints both word error rates and the reference words only one of the
// two got wrong. No audio server and no pacing: the difference is the
// language model's alone.
//
//   phrase_wer_bench [minutes (default 6)]
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/ContinuousSpeech.h"

#include <cstdio>
#include <cstdlib>

using namespace brisvale;
namespace ps = consumers::pocketsphinx;

namespace {

std::string decode(const testing::Samples& audio, const std::vector<std::string>& phrases) {
    auto decoder = ps::Decoder::load(ps::installedModels(ps::installedModelFolder()).at(0));
    decoder->usePhrases(phrases);
    decoder->startStream();
    std::string text;
    const auto take = [&] {
        std::vector<ps::DecodedWord> words;
        decoder->finishUtterance(words);
        for (const auto& word : words) text += (text.empty() ? "" : " ") + word.text;
    };
    bool wasInSpeech = false;
    std::size_t utteranceStart = 0;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        decoder->process({audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)});
        const bool speech = decoder->inSpeech();
        const int frame = static_cast<int>((at + 1600) / 160);
        bool cut = wasInSpeech && !speech;
        if (!cut && at - utteranceStart >= 20 * 16000) {
            const auto words = decoder->partialWords();
            cut = !words.empty() && frame - words.back().endFrame >= 10;
        }
        if (cut) {
            take();
            utteranceStart = at;
        }
        wasInSpeech = speech;
    }
    take();
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const double minutes = argc > 1 ? std::atof(argv[1]) : 6;
    const auto track = testing::continuousTrack(minutes * 60, 11, {"rms", "slt"});
    const std::string plain = decode(track.audio, {});
    const std::string withPhrases = decode(track.audio, testing::kTenVocabularyNames);
    std::printf("track: %.1f s, %zu words\n", track.seconds(), track.words.size());
    std::printf("WER without phrases %.1f %%, with ten phrases %.1f %%\n", 100 * testing::wordErrorRate(track.script, plain),
                100 * testing::wordErrorRate(track.script, withPhrases));
    testing::printWordsWrongInOneOnly(track, withPhrases, "phrases", plain, "plain");
    std::printf("without phrases: %s\nwith phrases:    %s\n", plain.c_str(), withPhrases.c_str());
    return 0;
}
