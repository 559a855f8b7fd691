// Stand-ins for voices and their echoes, for the echo canceller's tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace brisvale::capture::voice {

enum class Syllables {
    FourASecond,
    // 0.12-0.35 s each: a loudness that does not repeat, so that a lag a whole
    // number of syllables off does not match as well as the true one.
    OfRandomLength,
};

// Noise through a low-pass filter, in syllables and in phrases separated by
// pauses, at about speech level.
inline std::vector<float> syntheticVoice(int sampleRate, double seconds, std::uint32_t seed,
                                         Syllables syllables = Syllables::FourASecond) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> syllableLength(0.12, 0.35);
    const bool varied = syllables == Syllables::OfRandomLength;
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(count);
    float low = 0, lower = 0;
    const float smoothing = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 1500.0f / static_cast<float>(sampleRate));
    double syllableStart = 0, length = varied ? syllableLength(random) : 0.25;
    for (std::size_t i = 0; i < count; ++i) {
        low += smoothing * (noise(random) - low);
        lower += smoothing * (low - lower);
        const double t = static_cast<double>(i) / sampleRate;
        double syllable = 0;
        if (varied) {
            if (t > syllableStart + length) {
                syllableStart = t;
                length = syllableLength(random);
            }
            syllable = std::pow(std::sin(std::numbers::pi * (t - syllableStart) / length), 2.0);
        } else {
            syllable = std::pow(std::sin(std::numbers::pi * 4.0 * t), 2.0);
        }
        const bool phrase = std::fmod(t + seed * 0.37, 2.5) < 1.8;
        samples[i] = static_cast<float>(0.5 * lower * syllable * (phrase ? 1.0 : 0.0));
    }
    return samples;
}

// What the microphone hears of the played audio: later and quieter.
inline std::vector<float> echoOf(const std::vector<float>& played, int sampleRate, int delayMs, float gain) {
    std::vector<float> echo(played.size(), 0.0f);
    const auto delay = static_cast<std::size_t>(sampleRate / 1000 * delayMs);
    for (std::size_t i = delay; i < played.size(); ++i) echo[i] = gain * played[i - delay];
    return echo;
}

}  // namespace brisvale::capture::voice
