// Takes what the computer plays out of what the microphone hears, with the
// WebRTC audio processing library (the echo canceller that PulseAudio's and
// PipeWire's own echo-cancel modules use).
//
// The library works on 10 ms frames; this class cuts the audio it is given into
// such frames and keeps the remainder for the next call, so the microphone's
// audio comes out up to one frame (10 ms) later, in frames. The delay between
// what plays and its echo is not given: the library estimates it (delay-agnostic
// mode) and its extended filter covers drifting echo paths. The library moves
// its own alignment only slowly (about 15 s for an echo 200 ms late), so this
// class also holds back what plays by the library's first estimate, and feeds
// one played frame per frame heard.
//
//   EchoCanceller canceller(48000, 1);
//   canceller.analyzePlayed(monitorSamples);          // as the speakers' audio arrives
//   auto cleaned = canceller.process(micSamples);     // as the microphone's arrives
//   ...
//   auto rest = canceller.flush();                    // at the end
//
// Threading rule: not thread-safe; one thread (or one serial queue) at a time.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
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
    // The same for 16-bit samples, as the microphone is recorded: converted to
    // the library's float samples and back (rounded, clamped).
    std::vector<std::int16_t> process(std::span<const std::int16_t> interleaved);
    std::vector<std::int16_t> flushInt16();

private:
    // The library's first delay estimate covers everything up to the first
    // request. It is asked for once 1.5 s of audible played audio went by,
    // then every 2 s until it moves the alignment once. Its later estimates
    // follow such a move only after many seconds and overshoot when acted on,
    // so from then on drift is the library's own delay-agnostic mode's to follow.
    static constexpr int kPlayedFramesForAnEstimate = 150;
    static constexpr float kAudibleLevel = 0.003f;  // about -50 dBFS
    static constexpr int kFramesBetweenAlignments = 200;
    // How long an echo may follow audible played audio: the longest alignment
    // and the library's filter, with a margin.
    static constexpr int kFramesOfEchoAfterPlaying = 150;
    static constexpr int kFramesAfterRealignment = std::numeric_limits<int>::max();
    static constexpr int kEchoLeadMs = 80;
    static constexpr int kRealignStepMs = 30;
    static constexpr int kMaxAlignmentMs = 1000;
    static constexpr int kMaxWaitingMs = 2000;
    std::size_t heldSamples() const;
    void feedPlayedFrame();
    // True when it changed the alignment.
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
    int framesUntilAlignment_ = 0;
    std::array<int, 2> lastEstimate_{-1, -1};
    int framesSinceAudiblePlayed_ = kFramesOfEchoAfterPlaying;
    int playedFramesHeard_ = 0;  // audible frames, counted up to kPlayedFramesForAnEstimate
};

}  // namespace brisvale::capture::voice
