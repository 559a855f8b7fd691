// Whether the echo canceller's noise suppressor costs the user's words (not a
// test). The benchmark's conversation, without a room: the microphone hears the
// user's lines only, the speakers play the far side's lines, and the
// microphone's audio goes through EchoCanceller with the noise suppressor off
// and on. Each result is decoded offline by the recogniser; printed is the word
// error rate of the user's lines, on clean speech and on speech with steady
// noise (fan-like, about 20 dB below the speech).
// Goal: the suppressor is used only if it does not raise the WER of clean speech.
#include "Conversation.h"
#include "capture/voice/EchoCanceller.h"
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace brisvale;

namespace {

struct Tracks {
    testing::Samples heard;   // the user's lines, quiet while the far side speaks
    testing::Samples played;  // the far side's lines, quiet while the user speaks
};

Tracks conversationTracks() {
    Tracks tracks;
    for (const auto& line : bench::conversation()) {
        const auto speech = testing::synthesize(line.text);
        const auto quiet = testing::quietNoise(static_cast<double>(speech.size()) / testing::kSpeechRate);
        auto& speaking = line.speaker == "me" ? tracks.heard : tracks.played;
        auto& listening = line.speaker == "me" ? tracks.played : tracks.heard;
        speaking.insert(speaking.end(), speech.begin(), speech.end());
        listening.insert(listening.end(), quiet.begin(), quiet.end());
        const auto pause = testing::quietNoise(0.8);
        for (auto* track : {&tracks.heard, &tracks.played}) track->insert(track->end(), pause.begin(), pause.end());
    }
    return tracks;
}

// Brown-ish noise at the given RMS (in 16-bit units), added to the samples.
testing::Samples withNoise(testing::Samples samples, double rms) {
    std::mt19937 random(7);
    std::normal_distribution<double> white(0.0, 1.0);
    std::vector<double> noise(samples.size());
    double state = 0, sumSquares = 0;
    for (auto& value : noise) {
        state = 0.98 * state + white(random);
        value = state;
        sumSquares += state * state;
    }
    const double scale = rms / std::sqrt(sumSquares / static_cast<double>(noise.size()));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(std::clamp(samples[i] + noise[i] * scale, -32768.0, 32767.0));
    }
    return samples;
}

double speechRms(const testing::Samples& samples) {
    double sum = 0;
    std::size_t loud = 0;
    for (const auto sample : samples) {
        if (std::abs(sample) > 300) {
            sum += static_cast<double>(sample) * sample;
            ++loud;
        }
    }
    return loud ? std::sqrt(sum / static_cast<double>(loud)) : 0.0;
}

testing::Samples cancelled(const Tracks& tracks, const testing::Samples& heard, bool noiseSuppression) {
    capture::voice::EchoCanceller canceller(testing::kSpeechRate, 1, {noiseSuppression});
    testing::Samples out;
    constexpr std::size_t kPiece = 320;  // 20 ms, as the streams hand them over
    for (std::size_t at = 0; at < heard.size(); at += kPiece) {
        const auto count = std::min(kPiece, heard.size() - at);
        std::vector<float> played(count);
        for (std::size_t i = 0; i < count && at + i < tracks.played.size(); ++i) {
            played[i] = static_cast<float>(tracks.played[at + i]) / 32768.0f;
        }
        canceller.analyzePlayed(played);
        const auto piece = canceller.process(std::span<const std::int16_t>(heard.data() + at, count));
        out.insert(out.end(), piece.begin(), piece.end());
    }
    const auto rest = canceller.flushInt16();
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

std::string decoded(const testing::Samples& audio) {
    auto models = consumers::pocketsphinx::installedModels(consumers::pocketsphinx::installedModelFolder());
    auto decoder = consumers::pocketsphinx::Decoder::load(models.at(0));
    decoder->startStream();
    std::string text;
    bool wasInSpeech = false;
    const auto take = [&text](const std::vector<consumers::pocketsphinx::DecodedWord>& words) {
        for (const auto& word : words) text += word.text + " ";
    };
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        decoder->process({audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)});
        const bool speech = decoder->inSpeech();
        std::vector<consumers::pocketsphinx::DecodedWord> words;
        if (wasInSpeech && !speech && decoder->finishUtterance(words)) take(words);
        wasInSpeech = speech;
    }
    std::vector<consumers::pocketsphinx::DecodedWord> words;
    if (decoder->finishUtterance(words)) take(words);
    return text;
}

}  // namespace

int main() {
    const Tracks tracks = conversationTracks();
    const std::string script = bench::scriptOf("me");
    const double rms = speechRms(tracks.heard);
    struct Input {
        const char* name;
        testing::Samples samples;
    };
    const Input inputs[] = {{"clean speech", tracks.heard},
                            {"speech with noise 20 dB below", withNoise(tracks.heard, rms / 10)},
                            {"speech with noise 10 dB below", withNoise(tracks.heard, rms / std::sqrt(10.0))}};
    for (const auto& input : inputs) {
        const double unprocessed = testing::wordErrorRate(script, decoded(input.samples));
        const double without = testing::wordErrorRate(script, decoded(cancelled(tracks, input.samples, false)));
        const double with = testing::wordErrorRate(script, decoded(cancelled(tracks, input.samples, true)));
        std::printf("%s: WER unprocessed %.1f %%, echo canceller %.1f %%, with noise suppression %.1f %%\n",
                    input.name, 100 * unprocessed, 100 * without, 100 * with);
    }
    return 0;
}
