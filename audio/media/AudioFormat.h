// Plain audio value types shared by capture and the consumers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace brisvale::media {

// Numbering kept from the platform the protocol was first written for.
enum class CommonFormat : int { Other = 0, Float32 = 1, Float64 = 2, Int16 = 3, Int32 = 4 };

// Bytes per sample of a common format; 0 for Other.
constexpr std::size_t sampleWidth(CommonFormat format) {
    switch (format) {
        case CommonFormat::Float32: return 4;
        case CommonFormat::Float64: return 8;
        case CommonFormat::Int16: return 2;
        case CommonFormat::Int32: return 4;
        case CommonFormat::Other: break;
    }
    return 0;
}

struct AudioFormat {
    double sampleRate = 0;
    std::uint32_t channels = 0;
    CommonFormat commonFormat = CommonFormat::Other;
    bool interleaved = false;

    friend bool operator==(const AudioFormat&, const AudioFormat&) = default;

    // 32-bit float, deinterleaved; none for a rate or channel count that cannot be used.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channels);
    // Number of separate buffers a buffer of this format has (channels when deinterleaved).
    std::uint32_t bufferCount() const { return interleaved ? 1u : channels; }
    // Bytes per frame in one of those buffers.
    std::size_t bytesPerFramePerBuffer() const {
        return sampleWidth(commonFormat) * (interleaved ? channels : 1u);
    }
    bool isValid() const { return sampleRate > 0 && channels > 0 && commonFormat != CommonFormat::Other; }
};

// One buffer of a buffer list: a byte size and data that may be absent.
struct AudioBufferView {
    const void* data = nullptr;
    std::size_t byteSize = 0;
};

// A read-only list of audio buffers, as the level meter reads them.
using BufferListView = std::span<const AudioBufferView>;

}  // namespace brisvale::media
