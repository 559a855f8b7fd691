/*
 * Each frame pair adds the same number of loudness values to two bounded histories, so equal
 * positions from the end stand for the same moment. Nothing is correlated until a delay is asked
 * for; that query then rebuilds everything from the histories and changes no state. It tries each
 * lag in turn and gives an answer only if one stands out.
 */
#include "capture/voice/EchoDelayEstimator.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace brisvale::capture::voice {

EchoDelayEstimator::EchoDelayEstimator(int playedRate, int heardRate, std::uint32_t heardChannels)
    : playedFrameLength_(static_cast<std::size_t>(playedRate / 100)),
      heardFrameLength_(static_cast<std::size_t>(heardRate / 100)),
      heardChannels_(heardChannels) {}

void EchoDelayEstimator::appendEnvelope(std::deque<float>& envelope, std::span<const float> samples) {
    // Interleaved channels are pooled into one loudness. A remainder is left out: 441 samples give
    // four blocks of 110 and one unused sample.
    const std::size_t block = samples.size() / kBlocksPerFrame;
    for (int index = 0; index < kBlocksPerFrame; ++index) {
        double sum = 0;
        // An empty span still yields four zeros, so time without audio takes its place in the
        // history.
        if (block > 0) {
            for (const float sample : samples.subspan(index * block, block)) sum += double{sample} * sample;
            sum /= static_cast<double>(block);
        }
        envelope.push_back(static_cast<float>(std::sqrt(sum)));
    }
    while (envelope.size() > kHistoryFrames * kBlocksPerFrame) envelope.pop_front();
}

void EchoDelayEstimator::addFrame(std::span<const float> played, std::span<const float> heard) {
    // A frame of unexpected length counts as silence rather than being skipped; skipping it would
    // shift one history against the other and falsify every later lag.
    appendEnvelope(played_, played.size() == playedFrameLength_ ? played : std::span<const float>{});
    appendEnvelope(heard_, heard.size() == heardFrameLength_ * heardChannels_ ? heard : std::span<const float>{});
}

namespace {

// Loudness minus its average over the surrounding 50 ms: what is left are the
// syllables' rises and falls, which an echo repeats and another voice does not.
// (Loudness as it is follows the slow course of phrases and pauses, which two
// unrelated voices share often enough to match by chance.)
std::vector<double> detailOf(const std::deque<float>& envelope, std::size_t count) {
    // Counts back from the newest value, so count must not exceed the envelope's size.
    const auto first = envelope.end() - static_cast<std::ptrdiff_t>(count);
    std::vector<double> sums(count + 1, 0.0);
    for (std::size_t i = 0; i < count; ++i) sums[i + 1] = sums[i] + first[static_cast<std::ptrdiff_t>(i)];
    constexpr std::size_t kHalfWidth = 10;  // blocks on either side
    std::vector<double> detail(count);
    for (std::size_t i = 0; i < count; ++i) {
        // The window shrinks at the ends: block 0 is averaged over blocks 0 to 10, an inner block
        // over 21.
        const std::size_t from = i >= kHalfWidth ? i - kHalfWidth : 0, to = std::min(count, i + kHalfWidth + 1);
        detail[i] = first[static_cast<std::ptrdiff_t>(i)] - (sums[to] - sums[from]) / static_cast<double>(to - from);
    }
    return detail;
}

}  // namespace

std::optional<int> EchoDelayEstimator::delayMs() const {
    const std::size_t count = std::min(played_.size(), heard_.size());
    constexpr double kBlockMs = 10.0 / kBlocksPerFrame;
    constexpr std::size_t kMinOverlapBlocks = static_cast<std::size_t>(500 / kBlockMs);
    if (count < kMinOverlapBlocks) return std::nullopt;
    const std::vector<double> played = detailOf(played_, count), heard = detailOf(heard_, count);
    // Every lag keeps at least 200 overlapping blocks: 300 blocks of history allow lags up to 100
    // (250 ms), a full 1200 up to 400.
    const std::size_t longest = std::min(static_cast<std::size_t>(kMaxDelayMs / kBlockMs), count - kMinOverlapBlocks);

    std::vector<double> correlation(longest + 1, -1.0);
    for (std::size_t lag = 0; lag <= longest; ++lag) {
        const std::size_t pairs = count - lag;
        double sumP = 0, sumH = 0, sumPP = 0, sumHH = 0, sumPH = 0;
        for (std::size_t at = lag; at < count; ++at) {
            const double p = played[at - lag], h = heard[at];
            sumP += p;
            sumH += h;
            sumPP += p * p;
            sumHH += h * h;
            sumPH += p * h;
        }
        const double n = static_cast<double>(pairs);
        const double varianceP = sumPP - sumP * sumP / n, varianceH = sumHH - sumH * sumH / n;
        // A flat stretch, such as silence, has no shape to match and would divide by almost zero;
        // its lag keeps -1.
        if (varianceP <= 1e-12 || varianceH <= 1e-12) continue;
        correlation[lag] = (sumPH - sumP * sumH / n) / std::sqrt(varianceP * varianceH);
    }
    const auto best = static_cast<std::size_t>(std::max_element(correlation.begin(), correlation.end()) - correlation.begin());
    const auto apart = static_cast<std::size_t>(kOtherLagMs / kBlockMs);
    double other = -1.0;
    for (std::size_t lag = 0; lag <= longest; ++lag) {
        // Neighbours of the peak are naturally high, so they don't count as rivals: with best at
        // 50, lags 35 to 65 are passed over. Adding instead of subtracting keeps the unsigned
        // values from wrapping.
        if (lag + apart <= best || lag >= best + apart) other = std::max(other, correlation[lag]);
    }
    if (correlation[best] < kMinCorrelation || correlation[best] - other < kMinMarginOverOtherLags) return std::nullopt;
    return static_cast<int>(std::lround(static_cast<double>(best) * kBlockMs));
}

}  // namespace brisvale::capture::voice
