#include "media/AudioConverter.h"
#include "media/Samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

namespace brisvale::media {
namespace {

// What the PCM output asks for: 24 kHz mono 16-bit.
const AudioFormat kPcm24k{24000, 1, CommonFormat::Int16, true};
const AudioFormat kFloat48kMono{48000, 1, CommonFormat::Float32, false};

// `frames` frames of a 440 Hz tone at half scale, the same in every channel
// unless `otherChannels` is set.
std::vector<float> tone(std::size_t frames, std::uint32_t channels = 1, float otherChannels = NAN) {
    std::vector<float> samples(frames * channels);
    for (std::size_t frame = 0; frame < frames; ++frame) {
        const auto value = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(frame) / 48000));
        for (std::uint32_t channel = 0; channel < channels; ++channel) {
            samples[frame * channels + channel] = channel == 0 || std::isnan(otherChannels) ? value : otherChannels;
        }
    }
    return samples;
}

// A float buffer of `format` holding interleaved `samples` (deinterleaved by
// hand when the format is).
std::shared_ptr<PcmBuffer> floatBuffer(const AudioFormat& format, const std::vector<float>& samples) {
    const auto frames = static_cast<std::uint32_t>(samples.size() / format.channels);
    auto buffer = PcmBuffer::make(format, frames);
    buffer->setFrameLength(frames);
    for (std::uint32_t frame = 0; frame < frames; ++frame) {
        for (std::uint32_t channel = 0; channel < format.channels; ++channel) {
            const float value = samples[frame * format.channels + channel];
            if (format.interleaved) buffer->floatChannelData(0)[frame * format.channels + channel] = value;
            else buffer->floatChannelData(channel)[frame] = value;
        }
    }
    return buffer;
}

using Channels = std::vector<std::vector<double>>;

// Feeds `samples` in pieces of the given frame counts (repeated until all is
// fed), each into an output of `outputCapacity` frames, then drains: a 48 kHz
// input must give exactly half its frames at 24 kHz (and all at 48 kHz), and
// nothing after that. Returns every sample produced, per channel.
Channels convertAll(const AudioFormat& from, const AudioFormat& to, const std::vector<float>& samples,
                    std::vector<std::size_t> pieces, std::uint32_t outputCapacity) {
    auto converter = makeSoxrConverter(from, to);
    EXPECT_TRUE(converter);
    if (!converter) return {};
    Channels produced(to.channels);
    auto take = [&](const PcmBuffer* input) {
        auto output = PcmBuffer::make(to, outputCapacity);
        EXPECT_TRUE(converter->convert(input, *output));
        for (std::uint32_t channel = 0; channel < to.channels; ++channel) {
            for (std::uint32_t frame = 0; frame < output->frameLength(); ++frame) {
                produced[channel].push_back(sampleAt(*output, channel, frame));
            }
        }
        return output->frameLength();
    };
    const std::size_t frames = samples.size() / from.channels;
    for (std::size_t offset = 0, piece = 0; offset < frames; ++piece) {
        const std::size_t count = std::min(pieces[piece % pieces.size()], frames - offset);
        const std::vector<float> part(samples.begin() + static_cast<std::ptrdiff_t>(offset * from.channels),
                                      samples.begin() + static_cast<std::ptrdiff_t>((offset + count) * from.channels));
        take(floatBuffer(from, part).get());
        offset += count;
    }
    // A drain call into a small output may give nothing while soxr still fills
    // its filter, so the end is known by the count.
    const auto expected = static_cast<std::size_t>(static_cast<double>(frames) * to.sampleRate / from.sampleRate);
    for (int call = 0; call < 10000 && produced[0].size() < expected; ++call) take(nullptr);
    EXPECT_EQ(produced[0].size(), expected);
    EXPECT_EQ(take(nullptr), 0u);
    return produced;
}

TEST(SoxrConverter, FedInPiecesGivesTheSameSamplesAsFedWholeAndTheDrainGivesTheRest) {
    const std::vector<float> samples = tone(4800);  // 0.1 s
    const Channels whole = convertAll(kFloat48kMono, kPcm24k, samples, {4800}, 4800);
    // Outputs too small for what the pieces give: the input that does not fit
    // waits inside and comes out on later calls.
    EXPECT_EQ(convertAll(kFloat48kMono, kPcm24k, samples, {1, 37, 480, 1000}, 100), whole);
    EXPECT_EQ(convertAll(kFloat48kMono, kPcm24k, samples, {4800}, 7), whole);

    // Without the drain the resampler's delay stays inside.
    auto converter = makeSoxrConverter(kFloat48kMono, kPcm24k);
    auto output = PcmBuffer::make(kPcm24k, 4800);
    ASSERT_TRUE(converter->convert(floatBuffer(kFloat48kMono, samples).get(), *output));
    EXPECT_LT(output->frameLength(), 2400u);
}

TEST(SoxrConverter, ToMonoKeepsChannelZeroOfStereoAndStereoKeepsBothChannels) {
    const Channels mono = convertAll(kFloat48kMono, kPcm24k, tone(4800), {1000}, 4800);
    // The other channel is loud and constant: any mixing would show.
    const std::vector<float> stereo = tone(4800, 2, 0.9f);
    const AudioFormat float24kMono{24000, 1, CommonFormat::Float32, false};
    const Channels channelZeroAlone = convertAll(kFloat48kMono, float24kMono, tone(4800), {1000}, 4800);
    const Channels channelOneAlone =
        convertAll(kFloat48kMono, float24kMono, std::vector<float>(4800, 0.9f), {1000}, 4800);
    for (const bool interleaved : {true, false}) {
        SCOPED_TRACE(interleaved ? "interleaved" : "deinterleaved");
        const AudioFormat from{48000, 2, CommonFormat::Float32, interleaved};
        EXPECT_EQ(convertAll(from, kPcm24k, stereo, {1000}, 4800), mono);
        // Two channels in and out: each converted as it would be alone, in the
        // output's own layout.
        const AudioFormat to{24000, 2, CommonFormat::Float32, !interleaved};
        EXPECT_EQ(convertAll(from, to, stereo, {1000}, 4800), (Channels{channelZeroAlone[0], channelOneAlone[0]}));
    }
}

TEST(SoxrConverter, NonFiniteSamplesBecomeSilence) {
    std::vector<float> clean = tone(4800);
    std::vector<float> spoiled = clean;
    const float values[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity()};
    for (std::size_t i = 0; i < 300; ++i) {
        const std::size_t at = 1000 + i * 7;
        spoiled[at] = values[i % 3];
        clean[at] = 0;
    }
    EXPECT_EQ(convertAll(kFloat48kMono, kPcm24k, spoiled, {512}, 4800),
              convertAll(kFloat48kMono, kPcm24k, clean, {512}, 4800));

    // The same in 64-bit floats, converted here by hand.
    const AudioFormat float64{48000, 1, CommonFormat::Float64, true};
    auto converter = makeSoxrConverter(float64, kPcm24k);
    auto input = PcmBuffer::make(float64, 4);
    input->setFrameLength(4);
    const double samples[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(), 0};
    std::memcpy(input->bufferData(0), samples, sizeof samples);
    auto output = PcmBuffer::make(kPcm24k, 64);
    ASSERT_TRUE(converter->convert(input.get(), *output));
    std::vector<std::int16_t> produced(output->int16ChannelData(0), output->int16ChannelData(0) + output->frameLength());
    ASSERT_TRUE(converter->convert(nullptr, *output));
    produced.insert(produced.end(), output->int16ChannelData(0), output->int16ChannelData(0) + output->frameLength());
    EXPECT_EQ(produced, std::vector<std::int16_t>(produced.size(), 0));
    EXPECT_FALSE(produced.empty());
}

TEST(SoxrConverter, AtEqualRatesWritesEverySampleAsSoxrWouldAtOnce) {
    // Inputs with the 16-bit and 32-bit values soxr writes for them (nearest,
    // ties to even, clipped), measured with libsoxr at 24000 -> 24000 Hz.
    const std::vector<float> samples = {0.5f / 32768, 1.5f / 32768, 2.5f / 32768, -1.5f / 32768, 0.3f, -0.3f,
                                        0.99999f, 1.0f, 1.5f, -1.0f, -1.5f, 0.51f / 32768};
    const std::vector<double> int16 = {0, 2, 2, -2, 9830, -9830, 32767, 32767, 32767, -32768, -32768, 1};
    const std::vector<double> int32 = {32768, 98304, 163840, -98304, 644245120, -644245120, 2147462144,
                                       2147483647, 2147483647, -2147483648.0, -2147483648.0, 33423};
    const AudioFormat float24k{24000, 1, CommonFormat::Float32, false};
    const AudioFormat int32At24k{24000, 1, CommonFormat::Int32, true};
    auto scaled = [](const std::vector<double>& values, double scale) {
        std::vector<double> result;
        for (const double value : values) result.push_back(value / scale);
        return result;
    };
    // Pieces larger than the output: what does not fit comes out on later calls.
    EXPECT_EQ(convertAll(float24k, kPcm24k, samples, {5, 1}, 3), Channels{scaled(int16, 32768.0)});
    EXPECT_EQ(convertAll(float24k, int32At24k, samples, {12}, 64), Channels{scaled(int32, 2147483648.0)});
    // Nothing is held back: each call gives all it was given.
    auto converter = makeSoxrConverter(float24k, kPcm24k);
    auto output = PcmBuffer::make(kPcm24k, 64);
    ASSERT_TRUE(converter->convert(floatBuffer(float24k, samples).get(), *output));
    EXPECT_EQ(output->frameLength(), samples.size());
    // Float in and out: the very samples; two channels to one: channel zero.
    const std::vector<float> stereo = tone(480, 2, 0.9f);
    const Channels passed = convertAll(AudioFormat{24000, 2, CommonFormat::Float32, true}, float24k, stereo, {100}, 64);
    const std::vector<float> mono = tone(480);
    EXPECT_EQ(passed, (Channels{std::vector<double>(mono.begin(), mono.end())}));
}

TEST(SoxrConverter, RefusesWhatItCannotConvert) {
    const AudioFormat stereo{48000, 2, CommonFormat::Float32, false};
    const AudioFormat threeChannels{48000, 3, CommonFormat::Float32, false};
    EXPECT_FALSE(makeSoxrConverter(stereo, threeChannels));               // neither mono nor the same channels
    EXPECT_FALSE(makeSoxrConverter(AudioFormat{}, kPcm24k));             // unusable input format
    EXPECT_TRUE(makeSoxrConverter(stereo, stereo));

    // A buffer of another format than the converter's is refused, not read.
    auto converter = makeSoxrConverter(kFloat48kMono, kPcm24k);
    auto output = PcmBuffer::make(kPcm24k, 64);
    auto wrongInput = floatBuffer(stereo, tone(16, 2));
    EXPECT_FALSE(converter->convert(wrongInput.get(), *output));
    auto wrongOutput = PcmBuffer::make(kFloat48kMono, 64);
    EXPECT_FALSE(converter->convert(nullptr, *wrongOutput));
}

}  // namespace
}  // namespace brisvale::media
