// Takes what the computer plays out of what the microphone hears, with the
// WebRTC audio processing library (the echo canceller that PulseAudio's and
// PipeWire's own echo-cancel modules use).
//
// The library works on 10 ms frames; this class cuts the audio it is given into
// such frames and keeps the remainder for the next call, so the microphone's
// audio comes out up to one frame (10 ms) later, in frames. The delay between
// what plays and its echo is not given: the library estimates it (delay-agnostic
// mode) and its extended filter covers drifting echo paths. The library moves
// its own alignment only slowly (about 15 s for an echo 200 ms late), so once a
// second this class also holds back what plays by the library's estimate.
//
//   EchoCanceller canceller(48000, 1);
//   canceller.analyzePlayed(monitorSamples);          // as the speakers' audio arrives
//   auto cleaned = canceller.process(micSamples);     // as the microphone's arrives
//   ...
//   auto rest = canceller.flush();                    // at the end
//
// Threading rule: not thread-safe; one thread (or one serial queue) at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace brisvale::capture::voice {

struct VoiceProcessingSettings {
    // The library's noise suppressor, on top of the echo canceller.
    bool noiseSuppression = false;
};

class EchoCanceller {
public:
    // sampleRate: of both the microphone's and the played audio. channels: the
    // microphone's (interleaved); what plays is given as mono. Throws
    // PlatformError when the library refuses the rate or the channel count.
    EchoCanceller(int sampleRate, std::uint32_t channels, VoiceProcessingSettings settings = {});
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    int sampleRate() const { return sampleRate_; }
    std::uint32_t channels() const { return channels_; }

    // What the speakers play (mono), as soon as it is known.
    void analyzePlayed(std::span<const float> mono);
    // The microphone's interleaved samples in; the cleaned samples of every
    // whole frame so far out (possibly none). Nothing is lost: the rest waits
    // for the next call or flush().
    std::vector<float> process(std::span<const float> interleaved);
    // The microphone samples still waiting (less than a frame), unprocessed,
    // and a fresh start for the next frame.
    std::vector<float> flush();

    // How long what plays is held back now, so that its echo falls inside the
    // library's filter.
    int alignmentMs() const { return alignmentMs_; }

private:
    // The library's delay estimate is asked for every second until it has one
    // (it needs played audio and its echo), then every 30 s: its estimates
    // cover five seconds each, and one that straddles a change of the
    // alignment would mislead.
    static constexpr int kFramesToFirstAlignment = 100;
    static constexpr int kFramesBetweenAlignments = 3000;
    static constexpr int kEchoLeadMs = 80;
    static constexpr int kRealignStepMs = 30;
    static constexpr int kMaxAlignmentMs = 1000;
    void feedPlayed();
    // False while the library has no estimate.
    bool realign();

    const int sampleRate_;
    const std::uint32_t channels_;
    const std::size_t frameLength_;  // samples per channel in 10 ms
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    std::vector<float> played_;      // mono, held back by alignmentMs_ and less than a frame
    std::vector<float> heard_;       // interleaved, less than a frame
    std::vector<std::vector<float>> planes_;  // one frame, deinterleaved
    std::vector<float> playedFrame_;
    // How long what plays is held back before the library sees it.
    int alignmentMs_ = 0;
    int framesUntilAlignment_ = kFramesToFirstAlignment;
};

}  // namespace brisvale::capture::voice
