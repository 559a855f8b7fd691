#include "capture/voice/EchoCanceller.h"

#include "protocol/CaptureError.h"

#include <webrtc/common.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace brisvale::capture::voice {

namespace {

std::string describe(int error) {
    return "The echo canceller refused the audio (error " + std::to_string(error) + ")";
}

void check(int result) {
    if (result != webrtc::AudioProcessing::kNoError) throw PlatformError(describe(result));
}

std::vector<std::int16_t> toInt16(const std::vector<float>& samples) {
    std::vector<std::int16_t> converted(samples.size());
    std::transform(samples.begin(), samples.end(), converted.begin(), [](float sample) {
        return static_cast<std::int16_t>(std::lround(std::clamp(sample * 32768.0f, -32768.0f, 32767.0f)));
    });
    return converted;
}

}  // namespace

bool EchoCanceller::isAudible(std::span<const float> samples) {
    return std::any_of(samples.begin(), samples.end(), [](float sample) { return std::abs(sample) > kAudibleLevel; });
}

int EchoCanceller::analysisRate(int sampleRate) {
    // The library analyses what plays at 16 kHz, or at 8 kHz for a
    // microphone at 8 kHz.
    return std::min(sampleRate, 16000);
}

EchoCanceller::EchoCanceller(int sampleRate, std::uint32_t channels, VoiceProcessingSettings settings, int playedRate)
    : sampleRate_(sampleRate),
      channels_(channels),
      settings_(settings),
      playedRate_(playedRate == 0 ? sampleRate : playedRate),
      frameLength_(static_cast<std::size_t>(sampleRate / 100)),
      playedFrameLength_(static_cast<std::size_t>(playedRate_ / 100)),
      delayEstimator_(playedRate_, sampleRate, channels) {
    if (sampleRate <= 0 || sampleRate % 100 != 0 || playedRate_ <= 0 || playedRate_ % 100 != 0 || channels == 0 ||
        channels > 2) {
        throw PlatformError(describe(webrtc::AudioProcessing::kBadParameterError));
    }
    webrtc::Config config;
    // The delay from the monitor to the microphone is not known and drifts:
    // the canceller estimates it and uses its longer filter.
    config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
    config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
    processing_.reset(webrtc::AudioProcessing::Create(config));
    if (!processing_) throw PlatformError(describe(webrtc::AudioProcessing::kCreationFailedError));

    const int channelCount = static_cast<int>(channels);
    webrtc::ProcessingConfig streams{{webrtc::StreamConfig(sampleRate, channelCount),
                                      webrtc::StreamConfig(sampleRate, channelCount),
                                      webrtc::StreamConfig(playedRate_, 1), webrtc::StreamConfig(playedRate_, 1)}};
    check(processing_->Initialize(streams));
    check(processing_->high_pass_filter()->Enable(true));
    check(processing_->echo_cancellation()->enable_drift_compensation(false));
    // The lowest suppression keeps most of the user's words while both sides
    // speak (measured: about twice as many as the moderate default).
    check(processing_->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kLowSuppression));
    check(processing_->echo_cancellation()->Enable(true));
    // Its delay estimate aligns what plays with its echo (see align()).
    check(processing_->echo_cancellation()->enable_delay_logging(true));
    if (settings.noiseSuppression) {
        check(processing_->noise_suppression()->set_level(webrtc::NoiseSuppression::kModerate));
        check(processing_->noise_suppression()->Enable(true));
    }
    planes_.assign(channels, std::vector<float>(frameLength_));
    playedFrame_.resize(playedFrameLength_);
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::analyzePlayed(std::span<const float> mono) {
    if (!startSettled_ && !heldStart_ && isAudible(mono)) {
        heldStart_ = HeldStart{.playedBefore = played_,
                               .framesSinceAudiblePlayed = framesSinceAudiblePlayed_,
                               .fewestWaitingFrames = fewestWaitingFrames_,
                               .framesSinceBacklogCheck = framesSinceBacklogCheck_,
                               .givingProcessed = givingProcessed_,
                               .previousFrameQuiet = previousFrameQuiet_};
    }
    if (heldStart_ && heldStart_->replayable) {
        heldStart_->played.insert(heldStart_->played.end(), mono.begin(), mono.end());
        // Played audio that keeps coming while the microphone's does not (it
        // stalled) is not kept for a replay: the hold then ends as cleaned.
        const std::size_t longest = (kMaxHeldFrames + 1) * playedFrameLength_ +
                                    static_cast<std::size_t>(kMaxWaitingMs) * static_cast<std::size_t>(playedRate_) / 1000;
        if (heldStart_->played.size() > longest) {
            heldStart_->replayable = false;
            heldStart_->played = {};
            heldStart_->playedAt = {};
            heldStart_->heard = {};
        }
    }
    appendPlayed(mono);
}

void EchoCanceller::appendPlayed(std::span<const float> mono) {
    // Measured as played audio comes, not as heard frames go: the heard
    // backlog of a stall, handed over at once after the played one, draws
    // what waits down without a frame of it being spare.
    const std::size_t held = heldSamples();
    fewestWaitingFrames_ =
        std::min(fewestWaitingFrames_, played_.size() > held ? (played_.size() - held) / playedFrameLength_ : 0);
    played_.insert(played_.end(), mono.begin(), mono.end());
    // Without the microphone's audio (it stalled or went away) the played audio
    // waits at most this long, the oldest going first.
    const std::size_t limit = heldSamples() + static_cast<std::size_t>(kMaxWaitingMs) * static_cast<std::size_t>(playedRate_) / 1000;
    if (played_.size() > limit) {
        played_.erase(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(played_.size() - limit));
    }
}

std::size_t EchoCanceller::heldSamples() const {
    return static_cast<std::size_t>(alignmentMs_) * static_cast<std::size_t>(playedRate_) / 1000;
}

void EchoCanceller::feedPlayedFrame() {
    // One played frame for each frame heard: both come from the server's one
    // clock, so pairing them by count keeps the echo at a steady distance
    // however unevenly the two streams are handed over. A frame heard before
    // its played audio arrived gets none, which leaves what plays that much
    // further behind from then on; trimBacklog() takes such delays back.
    if (++framesSinceBacklogCheck_ >= kFramesBetweenBacklogChecks) trimBacklog();
    const bool due = playedFrameDue();
    const auto frame = due ? std::span(played_).first(playedFrameLength_) : std::span<float>{};
    // Until the first alignment the estimator sees each pair as the library
    // does (a replay comes only once aligned, so no pair is seen twice).
    if (!alignmentFound_) delayEstimator_.addFrame(frame, heard_);
    if (!due) return;
    if (isAudible(frame)) {
        playedFramesHeard_ = std::min(playedFramesHeard_ + 1, kPlayedFramesForAnEstimate);
        framesSinceAudiblePlayed_ = 0;
    }
    const webrtc::StreamConfig config(playedRate_, 1);
    const float* source[] = {frame.data()};
    float* destination[] = {playedFrame_.data()};
    // A refused frame only weakens the cancellation; the microphone's audio goes on.
    processing_->ProcessReverseStream(source, config, config, destination);
    played_.erase(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(playedFrameLength_));
}

void EchoCanceller::trimBacklog() {
    // Played frames that waited all along were held up by a hiccup of the
    // streams, not by the alignment: the oldest go, so that what plays keeps
    // leading its echo (the library cannot take out an echo that comes before
    // what it was given as played).
    if (fewestWaitingFrames_ != std::numeric_limits<std::size_t>::max() && fewestWaitingFrames_ > kSpareWaitingFrames) {
        const std::size_t excess = (fewestWaitingFrames_ - kSpareWaitingFrames) * playedFrameLength_;
        played_.erase(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(excess));
    }
    fewestWaitingFrames_ = std::numeric_limits<std::size_t>::max();
    framesSinceBacklogCheck_ = 0;
}

bool EchoCanceller::align() {
    int median = 0, deviation = 0;
    float poorFraction = 0;
    if (processing_->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poorFraction) !=
            webrtc::AudioProcessing::kNoError ||
        median < 0) {
        // An echo path can leave the library without an estimate for seconds
        // (measured: an echo through PulseAudio's soxr-vhq resampler); the
        // loudness of the two streams may still show the lag.
        const auto lag = delayEstimator_.delayMs();
        if (!lag) return false;  // no estimate: no echo was heard
        median = *lag - kLibraryEstimateBelowLagMs;
    }
    alignmentFound_ = true;
    // The library's filter covers echoes that come a little after the played
    // audio it is given: what plays is held back until its echo is that close.
    const int wanted = std::clamp(alignmentMs_ + median - kEchoLeadMs, 0, kMaxAlignmentMs);
    if (std::abs(wanted - alignmentMs_) >= kAlignmentStepMs) alignmentMs_ = wanted;
    // The library's filter and its own delay estimate were made while it was
    // still finding the echo; left as they are, its own correction of the
    // delay some seconds in, or the move above, took many seconds to match
    // again and cost the user's next answer its words (measured in the room
    // benchmark). It starts over on the alignment instead, settings kept.
    processing_->Initialize();  // a refusal keeps the old state: only the cancellation is weaker
    return true;
}

void EchoCanceller::processFrame() {
    feedPlayedFrame();
    // Long after anything audible played there is no echo to take out: the
    // library still sees the frame (its state stays current) but the frame
    // goes on as heard, untouched by its filters.
    // The noise suppressor, when on, works on every frame.
    const bool echoPossible = framesSinceAudiblePlayed_ < kFramesOfEchoAfterPlaying || settings_.noiseSuppression;
    framesSinceAudiblePlayed_ = std::min(framesSinceAudiblePlayed_ + 1, kFramesOfEchoAfterPlaying);
    // The library's output runs a few milliseconds behind what it is given
    // (measured: 6.5 ms at 16 kHz, 8 ms at 24 kHz), so going back to the frames
    // as heard skips that much of the microphone's audio. It is done only once
    // two frames in a row are quiet, so that what is skipped is silence, not
    // part of a word.
    const bool quiet = !isAudible(heard_);
    if (echoPossible) {
        givingProcessed_ = true;
    } else if (givingProcessed_ && quiet && previousFrameQuiet_) {
        givingProcessed_ = false;
    }
    previousFrameQuiet_ = quiet;
    std::vector<float*> planes;
    for (std::uint32_t channel = 0; channel < channels_; ++channel) {
        auto& plane = planes_[channel];
        for (std::size_t frame = 0; frame < frameLength_; ++frame) plane[frame] = heard_[frame * channels_ + channel];
        planes.push_back(plane.data());
    }
    // The alignment is done on what plays; the library still asks for a delay every frame.
    processing_->set_stream_delay_ms(0);
    const webrtc::StreamConfig config(sampleRate_, static_cast<int>(channels_));
    // A frame the library refuses goes on as it was heard.
    if (processing_->ProcessStream(planes.data(), config, config, planes.data()) == webrtc::AudioProcessing::kNoError &&
        givingProcessed_) {
        for (std::uint32_t channel = 0; channel < channels_; ++channel) {
            for (std::size_t frame = 0; frame < frameLength_; ++frame) {
                heard_[frame * channels_ + channel] = planes_[channel][frame];
            }
        }
    }
}

std::vector<float> EchoCanceller::replayHeldStart() {
    const HeldStart& held = *heldStart_;
    const std::size_t frameSamples = frameLength_ * channels_;
    std::vector<float> cleaned;
    // The first run only teaches the library the echo; the second one's audio goes out.
    for (const bool teaching : {true, false}) {
        played_ = held.playedBefore;
        framesSinceAudiblePlayed_ = held.framesSinceAudiblePlayed;
        fewestWaitingFrames_ = held.fewestWaitingFrames;
        framesSinceBacklogCheck_ = held.framesSinceBacklogCheck;
        givingProcessed_ = held.givingProcessed;
        previousFrameQuiet_ = held.previousFrameQuiet;
        std::size_t playedFed = 0;
        for (std::size_t frame = 0; frame < held.frames(); ++frame) {
            appendPlayed(std::span(held.played).subspan(playedFed, held.playedAt[frame] - playedFed));
            playedFed = held.playedAt[frame];
            const auto heard = std::span(held.heard).subspan(frame * frameSamples, frameSamples);
            heard_.assign(heard.begin(), heard.end());
            processFrame();
            if (!teaching) cleaned.insert(cleaned.end(), heard_.begin(), heard_.end());
        }
        appendPlayed(std::span(held.played).subspan(playedFed));
    }
    heard_.clear();
    return cleaned;
}

std::vector<float> EchoCanceller::releaseHeldStart(bool aligned) {
    std::vector<float> released = aligned && heldStart_->replayable ? replayHeldStart() : std::move(heldStart_->cleaned);
    heldStart_.reset();
    return released;
}

std::vector<float> EchoCanceller::process(std::span<const float> interleaved) {
    const std::size_t frameSamples = frameLength_ * channels_;
    std::vector<float> cleaned;
    cleaned.reserve(((heard_.size() + interleaved.size()) / frameSamples) * frameSamples);
    while (!interleaved.empty()) {
        const std::size_t take = std::min(interleaved.size(), frameSamples - heard_.size());
        heard_.insert(heard_.end(), interleaved.begin(), interleaved.begin() + static_cast<std::ptrdiff_t>(take));
        interleaved = interleaved.subspan(take);
        if (heard_.size() < frameSamples) break;

        while (fetchPlayed_ && !playedFrameDue() && fetchPlayed_()) {
        }
        if (heldStart_ && heldStart_->replayable) {
            heldStart_->playedAt.push_back(heldStart_->played.size());
            heldStart_->heard.insert(heldStart_->heard.end(), heard_.begin(), heard_.end());
        }
        processFrame();
        auto& out = heldStart_ ? heldStart_->cleaned : cleaned;
        out.insert(out.end(), heard_.begin(), heard_.end());
        heard_.clear();

        if (framesUntilAlignment_ > 0) --framesUntilAlignment_;
        std::optional<bool> aligned;
        if (framesUntilAlignment_ == 0 && playedFramesHeard_ >= kPlayedFramesForAnEstimate) {
            aligned = align();
            framesUntilAlignment_ = *aligned ? kFramesAfterAlignment : kFramesBetweenAlignments;
            startSettled_ = true;
        }
        if (heldStart_ && (aligned || heldStart_->cleaned.size() >= kMaxHeldFrames * frameSamples)) {
            const auto released = releaseHeldStart(aligned.value_or(false));
            cleaned.insert(cleaned.end(), released.begin(), released.end());
        }
    }
    return cleaned;
}

std::vector<float> EchoCanceller::flush() {
    std::vector<float> rest = heldStart_ ? releaseHeldStart(false) : std::vector<float>{};
    rest.insert(rest.end(), heard_.begin(), heard_.end());
    heard_.clear();
    return rest;
}

std::vector<std::int16_t> EchoCanceller::process(std::span<const std::int16_t> interleaved) {
    std::vector<float> samples(interleaved.size());
    std::transform(interleaved.begin(), interleaved.end(), samples.begin(),
                   [](std::int16_t sample) { return static_cast<float>(sample) * (1.0f / 32768.0f); });
    return toInt16(process(std::span<const float>(samples)));
}

std::vector<std::int16_t> EchoCanceller::flushInt16() { return toInt16(flush()); }

}  // namespace brisvale::capture::voice
