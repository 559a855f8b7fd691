// Runs the microphone's echo canceller offline over a recorded room (not a
// test): the microphone's and the speakers' audio, recorded side by side at
// 16 kHz (dictation's rate), are fed to EchoCanceller 10 ms at a time, each
// played frame with its heard frame, as the streams pair them. The cleaned
// microphone audio is written as a WAV file. SHIFT_MS moves what plays later
// (positive) or earlier against what is heard, so that one recording gives the
// canceller many alignments: its result swings widely with the alignment it
// finds, more than between recordings (bench/capture/echo_recorded_rooms.py).
//
//   echo_clean_recording HEARD.wav PLAYED.wav CLEANED.wav [SHIFT_MS]
#include "capture/voice/EchoCanceller.h"
#include "support/SpeechFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <span>
#include <string>
#include <vector>

using brisvale::capture::voice::EchoCanceller;
namespace testing = brisvale::testing;

namespace {

testing::Samples readAtSpeechRate(const std::string& path) {
    int rate = 0;
    auto samples = testing::readWav16(path, &rate);
    if (rate != testing::kSpeechRate) throw std::runtime_error(path + " is not at 16 kHz");
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: echo_clean_recording HEARD.wav PLAYED.wav CLEANED.wav [SHIFT_MS]\n");
        return 2;
    }
    try {
        const auto heard = readAtSpeechRate(argv[1]);
        const auto playedSamples = readAtSpeechRate(argv[2]);
        std::vector<float> played(playedSamples.size());
        std::transform(playedSamples.begin(), playedSamples.end(), played.begin(),
                       [](std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; });
        const int shiftMs = argc > 4 ? std::atoi(argv[4]) : 0;
        const auto shift = static_cast<std::size_t>(std::abs(shiftMs)) * testing::kSpeechRate / 1000;
        if (shiftMs > 0) played.insert(played.begin(), shift, 0.0f);
        if (shiftMs < 0) played.erase(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(std::min(shift, played.size())));

        constexpr int kRate = testing::kSpeechRate;
        EchoCanceller canceller(kRate, 1, {}, EchoCanceller::analysisRate(kRate));
        constexpr std::size_t kFrame = kRate / 100;
        testing::Samples cleaned;
        for (std::size_t at = 0; at + kFrame <= heard.size(); at += kFrame) {
            if (at + kFrame <= played.size()) canceller.analyzePlayed(std::span(played).subspan(at, kFrame));
            const auto out = canceller.process(std::span(heard).subspan(at, kFrame));
            cleaned.insert(cleaned.end(), out.begin(), out.end());
        }
        const auto rest = canceller.flushInt16();
        cleaned.insert(cleaned.end(), rest.begin(), rest.end());
        testing::writeWav16(argv[3], cleaned);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "echo_clean_recording: %s\n", error.what());
        return 1;
    }
    return 0;
}
