// Finds how long after what plays its echo is heard, from the loudness of the
// two over the last few seconds: the lag at which the heard loudness follows
// the played loudness best (normalised cross-correlation of their envelopes,
// 2.5 ms a block, less their 50 ms averages). A second opinion for the echo
// canceller's first alignment when the WebRTC library has no estimate of its
// own: in a private PulseAudio room whose echo passed through the soxr-vhq
// resampler it had none for 6 s (measured), while the loudness showed the lag
// at once.
//
//   EchoDelayEstimator estimator(16000, 48000, 1);
//   estimator.addFrame(playedFrame, heardFrame);   // every 10 ms frame, as paired
//   if (auto lag = estimator.delayMs()) ...
//
// Threading rule: not thread-safe; one thread at a time.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>

namespace brisvale::capture::voice {

class EchoDelayEstimator {
public:
    EchoDelayEstimator(int playedRate, int heardRate, std::uint32_t heardChannels);

    // One 10 ms frame each: the played frame paired with the heard one (empty
    // when none was), and the heard frame, interleaved.
    void addFrame(std::span<const float> played, std::span<const float> heard);
    // The lag (ms) of the heard audio behind the played audio, when the
    // loudness of the two follows one lag clearly; nothing otherwise (nothing
    // of what plays is heard, or the user speaks over it).
    std::optional<int> delayMs() const;

    static constexpr int kMaxDelayMs = 1000;
    static constexpr int kBlocksPerFrame = 4;
    // The last 3 s are compared (the canceller asks every 2 s until aligned).
    static constexpr std::size_t kHistoryFrames = 300;
    // How closely the loudness must follow at the best lag, and how far above
    // any lag away from it. Over 1000 windows of 0.9 and 3 s of two unrelated
    // synthetic voices, 3 passed; of an echo alone, 4 failed (silent windows);
    // with the user speaking as loud as the echo, 384 gave none and none was wrong.
    static constexpr double kMinCorrelation = 0.6;
    static constexpr double kMinMarginOverOtherLags = 0.3;
    static constexpr int kOtherLagMs = 40;

private:
    static void appendEnvelope(std::deque<float>& envelope, std::span<const float> samples);

    const std::size_t playedFrameLength_;
    const std::size_t heardFrameLength_;
    const std::uint32_t heardChannels_;
    std::deque<float> played_;  // one loudness value a block, oldest first
    std::deque<float> heard_;
};

}  // namespace brisvale::capture::voice
