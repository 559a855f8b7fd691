#include "capture/voice/EchoDelayEstimator.h"

#include "SyntheticVoice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisvale::capture::voice {
namespace {

std::vector<float> voice(int sampleRate, double seconds, std::uint32_t seed) {
    return syntheticVoice(sampleRate, seconds, seed, Syllables::OfRandomLength);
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
    const auto echo = echoOf(source, kHeardRate, c.delayMs, c.echoGain);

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
