// The microphone input on a PulseAudio record stream.
//
// The stream records 32-bit float at the source's own rate and channels and
// does not follow moves: a source that goes away ends the audio, it is never
// silently replaced by another one (such as a monitor of the speakers).
// Captured bytes are copied out on the main loop's thread and handed to a tap
// thread of our own, which cuts them into deinterleaved buffers of the tap's
// size and calls the tap without any lock held.
#pragma once

#include "capture/AudioPlatform.h"
#include "capture/pulse/PulseConnection.h"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brisvale::capture::pulse {

class PulseMicrophone final : public MicrophoneInput {
public:
    explicit PulseMicrophone(std::shared_ptr<PulseConnection> connection);
    ~PulseMicrophone() override;

    // Records the wish; the server's echo canceller is used when it offers one
    // for the chosen source. Whether it is in use is known once the format is read.
    bool setVoiceProcessingEnabled(bool enabled) override;
    bool isVoiceProcessingEnabled() const override;
    void selectDevice(const InputDevice& device) override;
    // Also throws CaptureError when the default input is not a microphone (only
    // a monitor of the speakers, or nothing at all).
    std::optional<media::AudioFormat> outputFormat() override;
    void installTap(std::uint32_t bufferFrames, const media::AudioFormat& format, TapBlock block) override;
    void removeTap() override;
    void prepare() override {}
    void start() override;
    void stop() override;

    // The source the stream records from, once resolved (for tests and diagnostics).
    std::string sourceName() const;

private:
    struct Resolved {
        std::string sourceName;
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};
        bool echoCancelled = false;
    };
    Resolved resolve();
    void onRead(pa_stream* stream);
    void deliverLoop();

    std::shared_ptr<PulseConnection> connection_;

    mutable std::mutex mutex_;  // guards everything below except stream_ (main-loop lock)
    bool voiceProcessingWanted_ = false;
    std::optional<InputDevice> selected_;
    std::optional<Resolved> resolved_;
    std::uint32_t tapFrames_ = 1024;
    std::shared_ptr<TapBlock> tap_;

    // Handed from the main loop's thread to the tap thread.
    std::condition_variable pendingChanged_;
    std::deque<std::vector<float>> pending_;  // interleaved samples
    bool delivering_ = false;
    std::thread tapThread_;

    StreamPtr stream_;  // guarded by the main-loop lock
};

}  // namespace brisvale::capture::pulse
