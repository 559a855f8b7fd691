#include "media/PcmBuffer.h"

#include "media/Samples.h"

#include <limits>

namespace brisvale::media {

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channels) {
    if (!(sampleRate > 0) || channels == 0) return std::nullopt;
    return AudioFormat{sampleRate, channels, CommonFormat::Float32, false};
}

namespace {
// Upper bound of one buffer's bytes; larger requests are refused, not attempted.
constexpr std::size_t kMaxBufferBytes = std::size_t{1} << 30;
}  // namespace

std::shared_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    if (!format.isValid() || frameCapacity == 0) return nullptr;
    const std::size_t perFrame = format.bytesPerFramePerBuffer();
    if (std::size_t{frameCapacity} > kMaxBufferBytes / perFrame) return nullptr;
    return std::shared_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
}

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
    buffers_.resize(format.bufferCount());
    for (auto& buffer : buffers_) buffer.assign(std::size_t{frameCapacity} * format.bytesPerFramePerBuffer(), std::byte{0});
}

float* PcmBuffer::floatChannelData(std::uint32_t buffer) {
    if (format_.commonFormat != CommonFormat::Float32 || buffer >= buffers_.size()) return nullptr;
    return reinterpret_cast<float*>(buffers_[buffer].data());
}
const float* PcmBuffer::floatChannelData(std::uint32_t buffer) const {
    return const_cast<PcmBuffer*>(this)->floatChannelData(buffer);
}
std::int16_t* PcmBuffer::int16ChannelData(std::uint32_t buffer) {
    if (format_.commonFormat != CommonFormat::Int16 || buffer >= buffers_.size()) return nullptr;
    return reinterpret_cast<std::int16_t*>(buffers_[buffer].data());
}
const std::int16_t* PcmBuffer::int16ChannelData(std::uint32_t buffer) const {
    return const_cast<PcmBuffer*>(this)->int16ChannelData(buffer);
}

std::vector<AudioBufferView> PcmBuffer::bufferList() const {
    std::vector<AudioBufferView> views;
    views.reserve(buffers_.size());
    for (const auto& buffer : buffers_) views.push_back({buffer.data(), byteLength()});
    return views;
}

std::int64_t SampleBuffer::sampleCount() const {
    if (!format || !format->isValid()) return 0;
    const std::size_t frameBytes = sampleWidth(format->commonFormat) * format->channels;
    return static_cast<std::int64_t>(data.size() / frameBytes);
}

std::shared_ptr<PcmBuffer> SampleBuffer::toPcmBuffer() const {
    const std::int64_t frames = sampleCount();
    if (frames <= 0 || frames > std::numeric_limits<std::int32_t>::max()) return nullptr;
    auto buffer = PcmBuffer::make(*format, static_cast<std::uint32_t>(frames));
    if (!buffer) return nullptr;
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    deinterleave(data, *buffer);
    return buffer;
}

std::vector<AudioBufferView> SampleBuffer::bufferList() const {
    return {AudioBufferView{data.empty() ? nullptr : data.data(), data.size()}};
}

}  // namespace brisvale::media
