// Sample-rate and sample-format conversion of PCM buffers, on libsoxr.
#pragma once

#include "media/PcmBuffer.h"

#include <functional>
#include <memory>

namespace brisvale::media {

class AudioConverter {
public:
    virtual ~AudioConverter() = default;
    virtual const AudioFormat& inputFormat() const = 0;
    virtual const AudioFormat& outputFormat() const = 0;
    // Converts input into output (replacing output's frames); input that does
    // not fit waits inside for the next call. With a null input, drains what the
    // converter still holds. False on failure.
    virtual bool convert(const PcmBuffer* input, PcmBuffer& output) = 0;
};

// Makes a converter, or none when the formats cannot be converted: the output
// must have the input's channel count or one channel (then channel 0 is taken).
using ConverterFactory =
    std::function<std::unique_ptr<AudioConverter>(const AudioFormat& from, const AudioFormat& to)>;

std::unique_ptr<AudioConverter> makeSoxrConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace brisvale::media
