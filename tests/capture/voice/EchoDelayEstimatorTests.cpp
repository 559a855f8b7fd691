#include "capture/voice/EchoDelayEstimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace brisvale::capture::voice {
namespace {

// A stand-in for a voice whose loudness does not repeat: low-passed noise in
// syllables of random length (0.12-0.35 s), with pauses between phrases.
std::vector<float> voice(int sampleRate, double seconds, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<double> syllableLength(0.12, 0.35);
    const auto count = static_cast<std::size_t>(seconds * sampleRate);
    std::vector<float> samples(count);
    float low = 0, lower = 0;
    const float smoothing = 1.0f - std::exp(-2.0f * std::numbers::pi_v<float> * 1500.0f / static_cast<float>(sampleRate));
    double syllableStart = 0, length = syllableLength(random);
    for (std::size_t i = 0; i < count; ++i) {
        low += smoothing * (noise(random) - low);
        lower += smoothing * (low - lower);
        const double t = static_cast<double>(i) / sampleRate;
        if (t > syllableStart + length) {
            syllableStart = t;
            length = syllableLength(random);
        }
        const double syllable = std::pow(std::sin(std::numbers::pi * (t - syllableStart) / length), 2.0);
        const bool phrase = std::fmod(t + seed * 0.37, 2.5) < 1.8;
        samples[i] = static_cast<float>(0.5 * lower * syllable * (phrase ? 1.0 : 0.0));
    }
    return samples;
}

std::vector<float> delayed(const std::vector<float>& samples, int sampleRate, int delayMs, float gain) {
    std::vector<float> out(samples.size(), 0.0f);
    const auto delay = static_cast<std::size_t>(sampleRate / 1000 * delayMs);
    for (std::size_t i = delay; i < samples.size(); ++i) out[i] = gain * samples[i - delay];
    return out;
}

struct Case {
    const char* name;
    int delayMs;        // of the echo
    float echoGain;     // 0: nothing of what plays is heard
    float userGain;     // the user's own voice, heard too
    std::uint32_t channels;
    std::optional<int> expected;  // nothing: no estimate may be given
    int toleranceMs;
};

class EchoDelayEstimatorTest : public ::testing::TestWithParam<Case> {};

// What plays at 16 kHz, heard at 48 kHz (the same voice, sampled there), for
// the first 0.9 s and for 3 s: the canceller asks after about 0.85 s of the far
// side speaking, and again every 2 s.
TEST_P(EchoDelayEstimatorTest, FindsTheEchosLagOrNone) {
    const Case& c = GetParam();
    constexpr int kPlayedRate = 16000, kHeardRate = 48000;
    const auto source = voice(kHeardRate, 4.0, 1);
    const auto user = voice(kHeardRate, 4.0, 7);
    const auto echo = delayed(source, kHeardRate, c.delayMs, c.echoGain);

    for (const double seconds : {0.9, 3.0}) {
        EchoDelayEstimator estimator(kPlayedRate, kHeardRate, c.channels);
        std::vector<float> played(kPlayedRate / 100), heard(kHeardRate / 100 * c.channels);
        const auto frames = static_cast<std::size_t>(seconds * 100);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            for (std::size_t i = 0; i < played.size(); ++i) played[i] = source[frame * (kHeardRate / 100) + i * 3];
            for (std::size_t i = 0; i < kHeardRate / 100; ++i) {
                const std::size_t at = frame * (kHeardRate / 100) + i;
                for (std::uint32_t channel = 0; channel < c.channels; ++channel) {
                    heard[i * c.channels + channel] = echo[at] + c.userGain * user[at];
                }
            }
            estimator.addFrame(played, heard);
        }
        const auto lag = estimator.delayMs();
        SCOPED_TRACE(std::to_string(seconds) + " s");
        if (!c.expected) {
            EXPECT_FALSE(lag) << *lag;
        } else if (c.userGain == 0 || lag) {
            // While the user speaks too, no estimate is fine; a wrong one is not.
            ASSERT_TRUE(lag);
            EXPECT_NEAR(*lag, *c.expected, c.toleranceMs);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EchoDelayEstimatorTest,
    ::testing::Values(Case{"Near", 60, 0.6f, 0.0f, 1, 60, 3}, Case{"Far", 200, 1.0f, 0.0f, 1, 200, 3},
                      Case{"Quiet", 120, 0.05f, 0.0f, 1, 120, 3}, Case{"Stereo", 180, 0.8f, 0.0f, 2, 180, 3},
                      Case{"Immediate", 0, 0.6f, 0.0f, 1, 0, 3},
                      Case{"WhileTheUserSpeaks", 150, 0.6f, 0.6f, 1, 150, 40},
                      Case{"NothingHeard", 0, 0.0f, 0.0f, 1, std::nullopt, 0},
                      Case{"OnlyTheUserHeard", 0, 0.0f, 1.0f, 1, std::nullopt, 0}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(EchoDelayEstimator, GivesNoneWhenNothingPlays) {
    EchoDelayEstimator estimator(16000, 16000, 1);
    const auto user = voice(16000, 3.0, 3);
    const std::vector<float> silence(160, 0.0f);
    for (std::size_t frame = 0; frame < 300; ++frame) estimator.addFrame(silence, std::span(user).subspan(frame * 160, 160));
    EXPECT_FALSE(estimator.delayMs());
}

TEST(EchoDelayEstimator, GivesNoneBeforeHalfASecond) {
    EchoDelayEstimator estimator(16000, 16000, 1);
    const auto source = voice(16000, 1.0, 1);
    for (std::size_t frame = 0; frame < 40; ++frame) {
        const auto piece = std::span(source).subspan(frame * 160, 160);
        estimator.addFrame(piece, piece);
    }
    EXPECT_FALSE(estimator.delayMs());
}

}  // namespace
}  // namespace brisvale::capture::voice
