#include "media/AudioConverter.h"

#include "media/Samples.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brisvale::media {

namespace {

struct SoxrDeleter {
    void operator()(soxr_t resampler) const { soxr_delete(resampler); }
};

// Writes `count` interleaved float samples as `format`'s sample type, as soxr
// writes its output: integers rounded to nearest (ties to even) and clipped.
void writeSamples(const float* samples, std::size_t count, CommonFormat format, void* out) {
    switch (format) {
        case CommonFormat::Float32: std::memcpy(out, samples, count * sizeof(float)); return;
        case CommonFormat::Float64: std::copy_n(samples, count, static_cast<double*>(out)); return;
        case CommonFormat::Int16: {
            auto* to = static_cast<std::int16_t*>(out);
            for (std::size_t index = 0; index < count; ++index) {
                to[index] = static_cast<std::int16_t>(std::clamp(std::lrint(samples[index] * 32768.0), -32768L, 32767L));
            }
            return;
        }
        case CommonFormat::Int32: {
            auto* to = static_cast<std::int32_t*>(out);
            for (std::size_t index = 0; index < count; ++index) {
                to[index] = static_cast<std::int32_t>(
                    std::clamp(std::llrint(samples[index] * 2147483648.0), -2147483648LL, 2147483647LL));
            }
            return;
        }
        case CommonFormat::Other: return;
    }
}

// Converts to float32 interleaved at the input rate (non-finite samples become
// silence), then resamples with soxr straight into the output's sample type.
// Without a resampler (equal rates) the samples are only written in the
// output's type: soxr would pass them through unchanged, at a cost.
class SoxrConverter final : public AudioConverter {
public:
    SoxrConverter(const AudioFormat& from, const AudioFormat& to, std::unique_ptr<soxr, SoxrDeleter> resampler)
        : from_(from), to_(to), resampler_(std::move(resampler)) {}

    const AudioFormat& inputFormat() const override { return from_; }
    const AudioFormat& outputFormat() const override { return to_; }

    bool convert(const PcmBuffer* input, PcmBuffer& output) override {
        if (output.format() != to_) return false;
        if (input) {
            if (input->format() != from_) return false;
            gather(*input);
        }
        const std::uint32_t channels = to_.channels;
        // soxr writes interleaved output; a mono or interleaved buffer has that layout already.
        std::vector<std::byte> interleaved;
        void* out = output.bufferData(0);
        if (!to_.interleaved && channels > 1) {
            interleaved.resize(std::size_t{output.frameCapacity()} * channels * sampleWidth(to_.commonFormat));
            out = interleaved.data();
        }
        const std::size_t pendingFrames = pending_.size() / channels;
        size_t consumed = 0;
        size_t produced = 0;
        soxr_error_t error = nullptr;
        if (!resampler_) {
            produced = std::min<std::size_t>(pendingFrames, output.frameCapacity());
            writeSamples(pending_.data(), produced * channels, to_.commonFormat, out);
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(produced * channels));
        } else if (input || pendingFrames > 0) {
            error = soxr_process(resampler_.get(), pending_.data(), pendingFrames, &consumed, out,
                                 output.frameCapacity(), &produced);
            // Input that did not fit this time waits for the next call, as in any converter.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(consumed * channels));
        }
        if (resampler_ && !input && !error && pending_.empty() && produced < output.frameCapacity()) {
            size_t flushed = 0;
            void* rest = static_cast<std::byte*>(out) + produced * channels * sampleWidth(to_.commonFormat);
            error = soxr_process(resampler_.get(), nullptr, 0, nullptr, rest, output.frameCapacity() - produced,
                                 &flushed);
            produced += flushed;
        }
        if (error) return false;
        output.setFrameLength(static_cast<std::uint32_t>(produced));
        if (!interleaved.empty()) deinterleave(interleaved, output);
        return true;
    }

private:
    void gather(const PcmBuffer& input) {
        const std::uint32_t channels = to_.channels;
        const std::size_t frames = input.frameLength();
        const std::size_t base = pending_.size();
        pending_.resize(base + frames * channels);
        if (channels == 1 && input.format().commonFormat == CommonFormat::Float32 &&
            (!input.format().interleaved || input.format().channels == 1)) {
            // Channel 0 of float samples stored apart (a microphone's usual buffer): read as it lies.
            const float* samples = input.floatChannelData(0);
            std::transform(samples, samples + frames, pending_.begin() + static_cast<std::ptrdiff_t>(base),
                           [](float value) { return std::isfinite(value) ? value : 0.0f; });
            return;
        }
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            for (std::size_t frame = 0; frame < frames; ++frame) {
                const double value = sampleAt(input, channel, frame);
                pending_[base + frame * channels + channel] = std::isfinite(value) ? static_cast<float>(value) : 0.0f;
            }
        }
    }

    AudioFormat from_;
    AudioFormat to_;
    std::unique_ptr<soxr, SoxrDeleter> resampler_;
    std::vector<float> pending_;  // converted to float, not yet taken by soxr
};

}  // namespace

std::unique_ptr<AudioConverter> makeSoxrConverter(const AudioFormat& from, const AudioFormat& to) {
    if (!from.isValid() || !to.isValid()) return nullptr;
    if (to.channels != 1 && to.channels != from.channels) return nullptr;
    soxr_datatype_t outputType;
    switch (to.commonFormat) {
        case CommonFormat::Float32: outputType = SOXR_FLOAT32_I; break;
        case CommonFormat::Float64: outputType = SOXR_FLOAT64_I; break;
        case CommonFormat::Int16: outputType = SOXR_INT16_I; break;
        case CommonFormat::Int32: outputType = SOXR_INT32_I; break;
        default: return nullptr;
    }
    if (from.sampleRate == to.sampleRate) return std::make_unique<SoxrConverter>(from, to, nullptr);
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, outputType);
    io.flags |= SOXR_NO_DITHER;  // silence stays exactly silent
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t resampler = soxr_create(from.sampleRate, to.sampleRate, to.channels, &error, &io, &quality, nullptr);
    if (error || !resampler) {
        if (resampler) soxr_delete(resampler);
        return nullptr;
    }
    return std::make_unique<SoxrConverter>(from, to, std::unique_ptr<soxr, SoxrDeleter>(resampler));
}

}  // namespace brisvale::media
