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
// class also holds back what plays by the library's first estimate, and then
// starts the library over on that alignment (a filter left from before the
// move took many seconds to match again, and cost the user's next answer its
// words). While the library has no estimate, EchoDelayEstimator's is used.
// It feeds one played frame per frame heard; played audio that keeps waiting
// beyond the alignment after a hiccup of the streams is dropped, so what plays
// keeps leading its echo.
//
// Until that first alignment the library cannot take the echo out, so the far
// side's first words would come out of the microphone. From the first audible
// played audio until the alignment (about a second of the far side speaking,
// at most kMaxHeldFrames), the cleaned audio is held back; once aligned, the
// held stretch is run through the library again on the alignment, once to
// teach its filter the echo and once for the audio that goes out. Without an
// alignment (nothing of what plays is heard, as with headphones) the held
// audio goes out as it was. This is the only time the output waits longer than
// a frame.
//
//   EchoCanceller canceller(48000, 1, {}, EchoCanceller::analysisRate(48000));
//   canceller.analyzePlayed(monitorSamples);          // as the speakers' audio arrives, at 16 kHz
//   auto cleaned = canceller.process(micSamples);     // as the microphone's arrives
//   ...
//   auto rest = canceller.flush();                    // at the end
//
// Threading rule: not thread-safe; one thread (or one serial queue) at a time.
#pragma once

#include "capture/voice/EchoDelayEstimator.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace brisvale::capture::voice {

struct VoiceProcessingSettings {
    // The library's noise suppressor, on top of the echo canceller, on every
    // frame. Off in the microphone: decoded offline it lowers the recogniser's
    // word error rate, clean speech included (bench/capture/noise_suppression_wer),
    // but live in the room benchmark the user kept fewer words with it (60-80 %
    // against 80-93 % with the echo 200 ms late, on both servers).
    bool noiseSuppression = false;
};

class EchoCanceller {
public:
    // sampleRate: of the microphone's audio. channels: the microphone's
    // (interleaved); what plays is given as mono, at playedRate (0: at
    // sampleRate). Throws PlatformError when the library refuses a rate or the
    // channel count.
    EchoCanceller(int sampleRate, std::uint32_t channels, VoiceProcessingSettings settings = {}, int playedRate = 0);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    int sampleRate() const { return sampleRate_; }
    int playedRate() const { return playedRate_; }
    // The rate the library analyses what plays at, for a microphone at
    // sampleRate: played audio given at this rate is not resampled (the
    // library resamples any other rate, at a cost larger than its canceller's).
    static int analysisRate(int sampleRate);
    std::uint32_t channels() const { return channels_; }

    // What the speakers play (mono), as soon as it is known.
    void analyzePlayed(std::span<const float> mono);
    // Where played audio that has come may still wait to be given (its
    // delivery queued behind the microphone's, after a stall): when a frame
    // heard finds its played audio not yet given, fetch gives more through
    // analyzePlayed() and returns true, or returns false when there is none.
    // Without it such a frame gets no played audio, and the pairing moves.
    void fetchPlayedWith(std::function<bool()> fetch) { fetchPlayed_ = std::move(fetch); }
    // The microphone's interleaved samples in; the cleaned samples of every
    // whole frame so far out (possibly none). Nothing is lost: the rest waits
    // for the next call or flush().
    std::vector<float> process(std::span<const float> interleaved);
    // The microphone samples still waiting: any held back before the first
    // alignment (cleaned as far as the library could), then the last part
    // frame, unprocessed; and a fresh start for the next frame.
    std::vector<float> flush();
    // The same for 16-bit samples, as the microphone is recorded: converted to
    // the library's float samples and back (rounded, clamped).
    std::vector<std::int16_t> process(std::span<const std::int16_t> interleaved);
    std::vector<std::int16_t> flushInt16();

private:
    // The library's first delay estimate covers everything up to the first
    // request. It is asked for once 0.8 s of audible played audio went by
    // (enough for a stable estimate in the room benchmark), then every 2 s
    // until there is one, and acted on once. Its later estimates follow a
    // move only after many seconds and overshoot when acted on, so from then
    // on drift is the library's own delay-agnostic mode's to follow.
    static constexpr int kPlayedFramesForAnEstimate = 80;
    static constexpr float kAudibleLevel = 0.003f;  // about -50 dBFS
    static bool isAudible(std::span<const float> samples);  // any sample above kAudibleLevel
    static constexpr int kFramesBetweenAlignments = 200;
    // How long an echo may follow audible played audio: the longest alignment
    // and the library's filter, with a margin.
    static constexpr int kFramesOfEchoAfterPlaying = 150;
    static constexpr int kFramesAfterAlignment = std::numeric_limits<int>::max();
    // How far behind the played audio the library is given its echo is left
    // once aligned: 15 ms past the library's look-ahead of 15 blocks of 4 ms,
    // where its estimates settle. Measured on ten recorded rooms at 200 ms /
    // 100 %, each at five alignments (bench/capture/echo_recorded_rooms.py):
    // with the echo at the look-ahead itself, 4.1 % of the far side's words
    // and 85 % of the user's were in the text; with 75 ms, 2.8 % and 90 %;
    // with 90 ms, 1.8 % and 83 %.
    static constexpr int kEchoLeadMs = 75;
    // The library's estimates read this much below the lag of the echo
    // (measured in rooms of known delay, 60-200 ms); EchoDelayEstimator's give the lag.
    static constexpr int kLibraryEstimateBelowLagMs = 12;
    static constexpr int kAlignmentStepMs = 30;
    static constexpr int kMaxAlignmentMs = 1000;
    // Played audio waits at most this long for the microphone's: as long as
    // the server holds the microphone's audio for a helper that was not
    // scheduled (PulseMicrophone::kServerBufferSeconds), so that the played
    // backlog, handed over first, still pairs with the heard one after it.
    static constexpr int kMaxWaitingMs = 40'000;
    std::size_t heldSamples() const;
    // Whether the played frame that the next heard frame pairs with has come.
    bool playedFrameDue() const { return played_.size() >= heldSamples() + playedFrameLength_; }
    // Feeds the played frame paired with heard_ (one whole frame, as heard).
    void feedPlayedFrame();
    void trimBacklog();
    // Played frames that may wait beyond the alignment for the microphone's,
    // as the two streams' pieces arrive unevenly; checked once a second of
    // heard frames, against the fewest that waited as played audio came.
    static constexpr std::size_t kSpareWaitingFrames = 2;
    static constexpr int kFramesBetweenBacklogChecks = 100;
    // Acts on the library's first estimate (or, while it has none, on
    // EchoDelayEstimator's): holds what plays back by it and starts the
    // library over. False while there is no estimate.
    bool align();
    // Adds played samples, keeping at most kMaxWaitingMs beyond the alignment.
    void appendPlayed(std::span<const float> mono);
    // Feeds the played frame due and has the library clean heard_ (one whole
    // frame) in place.
    void processFrame();

    // The stretch held back before the first alignment: the state to start it
    // over from, and what arrived, in order.
    struct HeldStart {
        std::vector<float> playedBefore;  // played_ when it began, and the counters
        int framesSinceAudiblePlayed = 0;
        std::size_t fewestWaitingFrames = 0;
        int framesSinceBacklogCheck = 0;
        bool givingProcessed = false;
        bool previousFrameQuiet = true;
        std::vector<float> played;           // played samples since
        std::vector<std::size_t> playedAt;   // per heard frame: how much of `played` had come
        std::vector<float> heard;            // the heard frames, as heard
        std::vector<float> cleaned;          // and as cleaned at the time
        bool replayable = true;              // false: only `cleaned` is kept
        std::size_t frames() const { return playedAt.size(); }
    };
    // The first alignment comes after 0.82-0.87 s of the far side speaking
    // (measured in the room benchmark). A hold stays shorter than the level
    // meter's one-second window for "ready" (with a tap buffer of up to 64 ms
    // delivered after it); when it ends without the alignment (what plays had
    // pauses), what it held goes out as cleaned and the next audible played
    // audio begins another, until the first alignment is tried.
    static constexpr std::size_t kMaxHeldFrames = 90;
    // Runs the held stretch again on the alignment (see the top) and returns
    // the cleaned audio of its second run.
    std::vector<float> replayHeldStart();
    // Ends the hold, giving back what it holds: replayed on the alignment, or
    // as cleaned at the time.
    std::vector<float> releaseHeldStart(bool aligned);

    const int sampleRate_;
    const std::uint32_t channels_;
    const VoiceProcessingSettings settings_;
    const int playedRate_;
    const std::size_t frameLength_;        // samples per channel in 10 ms
    const std::size_t playedFrameLength_;  // played samples in 10 ms
    std::unique_ptr<webrtc::AudioProcessing> processing_;
    std::vector<float> played_;      // mono, held back by alignmentMs_ and less than a frame
    std::vector<float> heard_;       // interleaved, less than a frame
    std::vector<std::vector<float>> planes_;  // one frame, deinterleaved
    std::vector<float> playedFrame_;
    // Fed until the first alignment, for an echo the library does not find.
    EchoDelayEstimator delayEstimator_;
    bool alignmentFound_ = false;
    // How long what plays is held back before the library sees it.
    int alignmentMs_ = 0;
    int framesUntilAlignment_ = 0;
    int framesSinceAudiblePlayed_ = kFramesOfEchoAfterPlaying;
    bool givingProcessed_ = false;    // the library's output goes out, not the frame as heard
    bool previousFrameQuiet_ = true;  // nothing audible in the frame heard before
    int playedFramesHeard_ = 0;  // audible frames, counted up to kPlayedFramesForAnEstimate
    // The fewest played frames waiting beyond the alignment since the last check.
    std::size_t fewestWaitingFrames_ = std::numeric_limits<std::size_t>::max();
    int framesSinceBacklogCheck_ = 0;
    std::optional<HeldStart> heldStart_;
    bool startSettled_ = false;  // the first alignment was tried: no more holds
    std::function<bool()> fetchPlayed_;
};

}  // namespace brisvale::capture::voice
