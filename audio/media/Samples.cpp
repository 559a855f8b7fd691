#include "media/Samples.h"

#include <cassert>

namespace brisvale::media {

void deinterleave(std::span<const std::byte> interleaved, PcmBuffer& output) {
    const AudioFormat& format = output.format();
    const std::size_t frames = output.frameLength();
    const std::size_t width = sampleWidth(format.commonFormat);
    assert(interleaved.size() >= frames * width * format.channels);
    if (format.interleaved || format.channels == 1) {
        std::memcpy(output.bufferData(0), interleaved.data(), frames * width * format.channels);
        return;
    }
    for (std::uint32_t channel = 0; channel < format.channels; ++channel) {
        std::byte* out = output.bufferData(channel);
        for (std::size_t frame = 0; frame < frames; ++frame) {
            std::memcpy(out + frame * width, interleaved.data() + (frame * format.channels + channel) * width, width);
        }
    }
}

}  // namespace brisvale::media
