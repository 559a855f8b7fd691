// The consumer that streams captured audio to the host for a cloud service:
// every buffer, whatever its format, becomes 16-bit mono PCM at 24000 Hz, sent
// base64-encoded in "pcm" events of at most 2400 frames (100 ms).
//
// Threading rule: one lock guards the converter, its output buffer and the
// active flag. Conversion and the events of one buffer happen under it (emit's
// lock is innermost), so buffers reach the host whole and in the order their appends took the lock.
// The failure handler is called once, after the lock is released.
#pragma once

#include "media/AudioConsumer.h"
#include "protocol/Events.h"
#include "media/AudioConverter.h"

#include <memory>
#include <mutex>
#include <string>

namespace brisvale::consumers {

class PCMOutput final : public media::AudioConsumer {
public:
    static constexpr std::uint32_t kFramesPerEvent = 2400;
    static constexpr std::uint32_t kCapacityHeadroom = 64;
    static constexpr std::uint32_t kDrainCapacity = 4800;
    static constexpr const char* kFailureMessage =
        "Could not convert captured audio for cloud transcription. Stop and restart the capture.";

    PCMOutput(std::string speaker, media::FailureHandler failed,
              media::ConverterFactory makeConverter = media::makeSoxrConverter);

    const std::string& engineName() const override { return engineName_; }
    runtime::Async<> start() override;
    void append(std::shared_ptr<const media::PcmBuffer> buffer) override;
    void append(const media::SampleBuffer& buffer) override;
    runtime::Async<> stop() override;

    static const media::AudioFormat& outputFormat();
    // Output frames for an input buffer: ceil(frames * 24000 / rate) + 64; none
    // when that does not fit 32 bits.
    static std::optional<std::uint32_t> outputCapacity(std::uint32_t frames, double sampleRate);

private:
    // Takes the lock for appendLocked and reports a failure after releasing it.
    void appendAndReport(const media::PcmBuffer& buffer);
    // False when this buffer made the output fail and turn inactive.
    [[nodiscard]] bool appendLocked(const media::PcmBuffer& buffer);
    [[nodiscard]] bool failLocked();
    void publish(const media::PcmBuffer& converted);
    void finish();

    const std::string engineName_ = "pcm-stream";
    const std::string speaker_;
    const protocol::events::PcmLineFrame line_;  // this speaker's "pcm" line around its audio
    const media::FailureHandler failed_;
    const media::ConverterFactory makeConverter_;
    std::mutex lock_;
    std::unique_ptr<media::AudioConverter> converter_;
    std::shared_ptr<media::PcmBuffer> output_;  // the converter's output, reused
    bool active_ = false;
};

}  // namespace brisvale::consumers
