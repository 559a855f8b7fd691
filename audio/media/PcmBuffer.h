#pragma once

#include "media/AudioFormat.h"

#include <memory>
#include <vector>

namespace brisvale::media {

// An owning PCM buffer: one byte block per buffer of the format (one per channel
// when deinterleaved, one for all channels when interleaved).
class PcmBuffer {
public:
    // None when the format is unusable or the capacity is 0 or too large to hold.
    static std::shared_ptr<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);

    const AudioFormat& format() const { return format_; }
    std::uint32_t frameCapacity() const { return frameCapacity_; }
    std::uint32_t frameLength() const { return frameLength_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) { frameLength_ = frames < frameCapacity_ ? frames : frameCapacity_; }

    // Sample pointers per buffer, or null when the format has another sample type.
    float* floatChannelData(std::uint32_t buffer);
    const float* floatChannelData(std::uint32_t buffer) const;
    std::int16_t* int16ChannelData(std::uint32_t buffer);
    const std::int16_t* int16ChannelData(std::uint32_t buffer) const;

    // Raw bytes of one buffer (whole capacity).
    std::byte* bufferData(std::uint32_t buffer) { return buffers_[buffer].data(); }
    const std::byte* bufferData(std::uint32_t buffer) const { return buffers_[buffer].data(); }
    // Bytes of valid audio in each buffer.
    std::size_t byteLength() const { return std::size_t{frameLength_} * format_.bytesPerFramePerBuffer(); }

    // The buffer list of the valid frames, for the meter. Valid while this buffer lives.
    std::vector<AudioBufferView> bufferList() const;

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);
    AudioFormat format_;
    std::uint32_t frameCapacity_;
    std::uint32_t frameLength_ = 0;
    std::vector<std::vector<std::byte>> buffers_;
};

// Captured audio as a stream delivers it: interleaved bytes and their format.
// A buffer may lack a format, and may be marked invalid or not ready.
struct SampleBuffer {
    std::optional<AudioFormat> format;
    std::vector<std::byte> data;
    bool valid = true;
    bool dataReady = true;

    // Whole frames held by data; 0 without a usable format.
    std::int64_t sampleCount() const;
    // Copies the samples into a PCM buffer of the same format (deinterleaving if
    // that format is deinterleaved). None if the buffer is empty or unusable.
    std::shared_ptr<PcmBuffer> toPcmBuffer() const;
    // The buffer list of the data, for the meter.
    std::vector<AudioBufferView> bufferList() const;
};

}  // namespace brisvale::media
