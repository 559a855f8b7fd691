// Reading samples of any common format and layout, and turning interleaved
// samples into a PCM buffer's layout: the one place that knows how a sample is
// stored.
#pragma once

#include "media/PcmBuffer.h"

#include <cstring>
#include <span>

namespace brisvale::media {

namespace detail {
template <typename Sample>
Sample load(const std::byte* at) {
    Sample value;
    std::memcpy(&value, at, sizeof value);  // buffers need not be aligned
    return value;
}
}  // namespace detail

// The value of the sample stored at `at`: floating point as stored, integers
// scaled by 2^-15 (Int16) or 2^-31 (Int32) into [-1, 1); 0 for Other.
// Non-finite values come back as they are: what they mean is the reader's
// choice. A double, so that Float64 and Int32 lose nothing.
inline double decodeSample(const std::byte* at, CommonFormat format) {
    switch (format) {
        case CommonFormat::Float32: return detail::load<float>(at);
        case CommonFormat::Float64: return detail::load<double>(at);
        case CommonFormat::Int16: return detail::load<std::int16_t>(at) * (1.0 / 32768.0);
        case CommonFormat::Int32: return detail::load<std::int32_t>(at) * (1.0 / 2147483648.0);
        case CommonFormat::Other: break;
    }
    return 0;
}

// Sample `frame` of `channel` of a buffer, interleaved or not. Both must be in
// range (frame below the capacity, channel below the channel count).
inline double sampleAt(const PcmBuffer& buffer, std::uint32_t channel, std::size_t frame) {
    const AudioFormat& format = buffer.format();
    const std::size_t width = sampleWidth(format.commonFormat);
    const std::byte* at = format.interleaved
                              ? buffer.bufferData(0) + (frame * format.channels + channel) * width
                              : buffer.bufferData(channel) + frame * width;
    return decodeSample(at, format.commonFormat);
}

// Fills the first frameLength() frames of `output` from interleaved samples of
// output's sample format and channel count, one buffer per channel when output
// is deinterleaved. `interleaved` must hold at least that many frames.
void deinterleave(std::span<const std::byte> interleaved, PcmBuffer& output);

}  // namespace brisvale::media
