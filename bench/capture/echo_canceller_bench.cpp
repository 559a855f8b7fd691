// The in-process echo canceller alone: CPU per second of audio, for the
// microphone's rates (16 kHz for dictation, 24 kHz for "pcm"), with what plays
// given at the microphone's rate or at the rate the library analyses it at
// (EchoCanceller::analysisRate). Audio arrives in server-sized blocks, the
// played block first. The counter "core_share" is the canceller's CPU time per
// audio second, printed in seconds: 0.0125s is 1.25 % of one core (goal, with
// the streams and the server: at most 5 %).
//
//   echo_canceller_bench [--benchmark_repetitions=5]
#include "capture/voice/EchoCanceller.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <span>
#include <vector>

namespace {

using brisvale::capture::voice::EchoCanceller;

constexpr double kSeconds = 10.0;

std::vector<float> noise(int rate, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> sample(0.0f, 0.05f);
    std::vector<float> samples(static_cast<std::size_t>(kSeconds * rate));
    for (auto& value : samples) value = sample(random);
    return samples;
}

std::vector<std::int16_t> echoOf(const std::vector<float>& source, int delaySamples, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> near(0.0f, 0.02f);
    std::vector<std::int16_t> heard(source.size());
    for (std::size_t i = 0; i < heard.size(); ++i) {
        const float echo = i >= static_cast<std::size_t>(delaySamples) ? 0.6f * source[i - delaySamples] : 0.0f;
        heard[i] = static_cast<std::int16_t>((echo + near(random)) * 32767.0f);
    }
    return heard;
}

// state.range(0): the microphone's rate; state.range(1): 1 when what plays
// comes at the analysis rate, 0 when at the microphone's.
void BM_EchoCanceller(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    const int playedRate = state.range(1) ? EchoCanceller::analysisRate(rate) : rate;
    // One source at the microphone's rate; what plays is the same audio taken
    // at the played rate (nearest sample: the cost does not depend on it).
    const auto source = noise(rate, 1);
    std::vector<float> played(static_cast<std::size_t>(kSeconds * playedRate));
    for (std::size_t i = 0; i < played.size(); ++i) played[i] = source[i * rate / playedRate];
    const auto heard = echoOf(source, rate * 60 / 1000, 2);
    constexpr std::size_t kBlock = 1024;  // as the microphone's stream delivers
    for (auto _ : state) {
        EchoCanceller canceller(rate, 1, {}, playedRate);
        std::size_t playedAt = 0;
        for (std::size_t at = 0; at < heard.size(); at += kBlock) {
            const std::size_t length = std::min(kBlock, heard.size() - at);
            const std::size_t playedEnd = std::min(played.size(), (at + length) * playedRate / rate);
            canceller.analyzePlayed(std::span(played).subspan(playedAt, playedEnd - playedAt));
            playedAt = playedEnd;
            benchmark::DoNotOptimize(canceller.process(std::span(heard).subspan(at, length)));
        }
        benchmark::DoNotOptimize(canceller.flushInt16());
    }
    state.counters["core_share"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_EchoCanceller)
    ->ArgNames({"rate", "played_at_analysis_rate"})
    ->Args({16000, 0})
    ->Args({24000, 0})
    ->Args({24000, 1})
    ->Args({48000, 0})
    ->Args({48000, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
