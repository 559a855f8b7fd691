// Runs the microphone's echo canceller offline over a recorded room (not a
// test): the microphone's and the speakers' audio, recorded side by side, are
// fed to EchoCanceller 10 ms at a time, each played frame with its heard frame,
// as the streams pair them. What plays is at 16 kHz (the rate the canceller
// analyses it at); the microphone at its file's rate, the canceller's rate
// (16 kHz for dictation, 24 kHz for --pcm). The cleaned microphone audio is
// written as a WAV file at that rate. SHIFT_MS moves what plays later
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

testing::Samples readAtRate(const std::string& path, int* rate) {
    auto samples = testing::readWav16(path, rate);
    if (*rate <= 0 || *rate % 100 != 0) throw std::runtime_error(path + " is not at a rate of whole 10 ms frames");
    return samples;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: echo_clean_recording HEARD.wav PLAYED.wav CLEANED.wav [SHIFT_MS]\n");
        return 2;
    }
    try {
        int rate = 0, playedRate = 0;
        const auto heard = readAtRate(argv[1], &rate);
        const auto playedSamples = readAtRate(argv[2], &playedRate);
        if (const int wanted = EchoCanceller::analysisRate(rate); playedRate != wanted) {
            throw std::runtime_error(std::string(argv[2]) + " is not at " + std::to_string(wanted) + " Hz");
        }
        std::vector<float> played(playedSamples.size());
        std::transform(playedSamples.begin(), playedSamples.end(), played.begin(),
                       [](std::int16_t sample) { return static_cast<float>(sample) / 32768.0f; });
        const int shiftMs = argc > 4 ? std::atoi(argv[4]) : 0;
        const auto shift = static_cast<std::size_t>(std::abs(shiftMs)) * static_cast<std::size_t>(playedRate) / 1000;
        if (shiftMs > 0) played.insert(played.begin(), shift, 0.0f);
        if (shiftMs < 0) played.erase(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(std::min(shift, played.size())));

        EchoCanceller canceller(rate, 1, {}, playedRate);
        const auto frame = static_cast<std::size_t>(rate / 100);
        const auto playedFrame = static_cast<std::size_t>(playedRate / 100);
        testing::Samples cleaned;
        for (std::size_t at = 0, playedAt = 0; at + frame <= heard.size(); at += frame, playedAt += playedFrame) {
            if (playedAt + playedFrame <= played.size()) {
                canceller.analyzePlayed(std::span(played).subspan(playedAt, playedFrame));
            }
            const auto out = canceller.process(std::span(heard).subspan(at, frame));
            cleaned.insert(cleaned.end(), out.begin(), out.end());
        }
        const auto rest = canceller.flushInt16();
        cleaned.insert(cleaned.end(), rest.begin(), rest.end());
        testing::writeWav16(argv[3], cleaned, rate);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "echo_clean_recording: %s\n", error.what());
        return 1;
    }
    return 0;
}
