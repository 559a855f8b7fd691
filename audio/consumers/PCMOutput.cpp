#include "consumers/PCMOutput.h"

#include "protocol/Emit.h"
#include "protocol/Events.h"

#include <openssl/evp.h>

#include <cmath>
#include <new>
#include <limits>

namespace brisvale::consumers {

namespace {

// The base64 of bytes (standard alphabet, padding, no line breaks) appended to text.
void appendBase64(std::string& text, const std::byte* bytes, std::size_t size) {
    const std::size_t start = text.size();
    text.resize(start + 4 * ((size + 2) / 3) + 1);  // EVP_EncodeBlock ends with a NUL
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data() + start),
                                        reinterpret_cast<const unsigned char*>(bytes), static_cast<int>(size));
    text.resize(start + static_cast<std::size_t>(written));
}

}  // namespace

PCMOutput::PCMOutput(std::string speaker, media::FailureHandler failed, media::ConverterFactory makeConverter)
    : speaker_(std::move(speaker)),
      line_(protocol::events::pcmLineFrame(speaker_)),
      failed_(std::move(failed)),
      makeConverter_(std::move(makeConverter)) {}

const media::AudioFormat& PCMOutput::outputFormat() {
    static const media::AudioFormat format{24000.0, 1, media::CommonFormat::Int16, true};
    return format;
}

std::optional<std::uint32_t> PCMOutput::outputCapacity(std::uint32_t frames, double sampleRate) {
    if (!(sampleRate > 0)) return std::nullopt;
    const double capacity = std::ceil(frames * outputFormat().sampleRate / sampleRate) + kCapacityHeadroom;
    if (!std::isfinite(capacity) || capacity > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(capacity);
}

runtime::Async<> PCMOutput::start() {
    std::lock_guard lock(lock_);
    active_ = true;
    co_return;
}

void PCMOutput::append(std::shared_ptr<const media::PcmBuffer> buffer) {
    if (!buffer) return;
    appendAndReport(*buffer);
}

void PCMOutput::append(const media::SampleBuffer& buffer) {
    // The copy into a PCM buffer happens before the lock is taken.
    if (!buffer.format) return;
    auto pcm = buffer.toPcmBuffer();
    if (!pcm) return;
    appendAndReport(*pcm);
}

void PCMOutput::appendAndReport(const media::PcmBuffer& buffer) {
    bool failedNow = false;
    {
        std::lock_guard lock(lock_);
        failedNow = !appendLocked(buffer);
    }
    if (failedNow) failed_(kFailureMessage);
}

bool PCMOutput::appendLocked(const media::PcmBuffer& buffer) {
    if (!active_ || buffer.frameLength() == 0) return true;
    if (!converter_ || converter_->inputFormat() != buffer.format()) {
        // A new input format: whatever the old converter still held is dropped.
        converter_ = makeConverter_(buffer.format(), outputFormat());
    }
    if (!converter_) return failLocked();
    const auto capacity = outputCapacity(buffer.frameLength(), buffer.format().sampleRate);
    if (!capacity) return failLocked();
    // The output buffer is kept for the next append: buffers of a capture are alike in size.
    if (!output_ || output_->frameCapacity() < *capacity) output_ = media::PcmBuffer::make(outputFormat(), *capacity);
    if (!output_) return failLocked();
    if (!converter_->convert(&buffer, *output_)) return failLocked();
    publish(*output_);
    return true;
}

bool PCMOutput::failLocked() {
    // Only the append that clears the flag reports: later ones find the output inactive.
    active_ = false;
    return false;
}

void PCMOutput::publish(const media::PcmBuffer& converted) {
    if (!converted.int16ChannelData(0) || converted.frameLength() == 0) return;
    const std::byte* samples = converted.bufferData(0);
    for (std::uint32_t offset = 0; offset < converted.frameLength(); offset += kFramesPerEvent) {
        const std::uint32_t frames = std::min(kFramesPerEvent, converted.frameLength() - offset);
        const std::byte* chunk = samples + std::size_t{offset} * 2;
        const std::size_t bytes = std::size_t{frames} * 2;
        try {
            if (line_.prefix.empty()) {
                std::string audio;
                appendBase64(audio, chunk, bytes);
                protocol::emit(protocol::events::pcm(speaker_, std::move(audio)));
                continue;
            }
            // The line is built around the audio in one string: no JSON to serialise.
            std::string line;
            line.reserve(line_.prefix.size() + 4 * ((bytes + 2) / 3) + 1 + line_.suffix.size());
            line += line_.prefix;
            appendBase64(line, chunk, bytes);
            line += line_.suffix;
            protocol::emitLine(line);
        } catch (const std::bad_alloc&) {
            return;  // as emit() does with an event it cannot serialise
        }
    }
}

void PCMOutput::finish() {
    std::lock_guard lock(lock_);
    if (!active_) return;
    if (converter_) {
        if (auto output = media::PcmBuffer::make(outputFormat(), kDrainCapacity)) {
            if (converter_->convert(nullptr, *output)) publish(*output);
        }
    }
    active_ = false;
    converter_.reset();
    output_.reset();
}

runtime::Async<> PCMOutput::stop() {
    finish();
    co_return;
}

}  // namespace brisvale::consumers
