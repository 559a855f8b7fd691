/*
 * Checks that raw audio bytes turn into the right numbers, first one sample at a time and then as
 * whole buffers. bytesOf and encode build the input independently of the code under test. The
 * first test decodes hand-picked values against a table. The second writes a numbered ramp frame
 * by frame, splits it into channels by two routes, and reads both results back through sampleAt.
 * Comparisons are exact, so the inputs must survive every format without rounding.
 */
#include "media/Samples.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace brisvale::media {
namespace {

// Other is left out because encode has no bytes to give for it.
constexpr CommonFormat kCommonFormats[] = {CommonFormat::Float32, CommonFormat::Float64, CommonFormat::Int16,
                                           CommonFormat::Int32};

// The argument's type sets the byte count: 0.1f gives 4 bytes, 0.1 gives 8. Callers therefore cast
// to the stored type first.
template <typename Sample>
std::vector<std::byte> bytesOf(Sample value) {
    std::vector<std::byte> bytes(sizeof value);
    std::memcpy(bytes.data(), &value, sizeof value);
    return bytes;
}

// The bytes of `value` in `format`; integers by the inverse of their scale.
std::vector<std::byte> encode(double value, CommonFormat format) {
    switch (format) {
        case CommonFormat::Float32: return bytesOf(static_cast<float>(value));
        case CommonFormat::Float64: return bytesOf(value);
        // The value must stay below 1.0: 1.0 * 32768 is 32768, one past the int16 maximum, and
        // that conversion is undefined. The Int32 case has the same limit.
        case CommonFormat::Int16: return bytesOf(static_cast<std::int16_t>(value * 32768));
        case CommonFormat::Int32: return bytesOf(static_cast<std::int32_t>(value * 2147483648.0));
        case CommonFormat::Other: break;
    }
    return {};
}

TEST(DecodeSample, ReadsEveryCommonFormatAtAnyAlignment) {
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        CommonFormat format;
        std::vector<std::byte> bytes;
        double expected;
    };
    // Integer scales are asymmetric: the minimum reaches -1.0 exactly, the maximum stops one step
    // short of 1.0. The 0.1f row expects the widened float, which differs from the double 0.1.
    const Case cases[] = {
        {CommonFormat::Float32, bytesOf(-0.25f), -0.25},
        {CommonFormat::Float32, bytesOf(0.1f), double{0.1f}},
        {CommonFormat::Float32, bytesOf(std::numeric_limits<float>::infinity()), inf},
        {CommonFormat::Float64, bytesOf(0.1), 0.1},
        {CommonFormat::Float64, bytesOf(-inf), -inf},
        {CommonFormat::Int16, bytesOf(std::int16_t{32767}), 32767 / 32768.0},
        {CommonFormat::Int16, bytesOf(std::int16_t{-32768}), -1.0},
        {CommonFormat::Int16, bytesOf(std::int16_t{1}), 1 / 32768.0},
        {CommonFormat::Int32, bytesOf(std::numeric_limits<std::int32_t>::max()), 2147483647 / 2147483648.0},
        {CommonFormat::Int32, bytesOf(std::numeric_limits<std::int32_t>::min()), -1.0},
        {CommonFormat::Other, bytesOf(1.0f), 0.0},
    };
    for (const Case& row : cases) {
        for (const std::size_t offset : {0, 1, 3}) {
            SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(row.format) << " offset " << offset);
            // Padding in front moves the sample; an odd offset from an even base leaves it
            // misaligned for every format.
            std::vector<std::byte> stored(offset);
            stored.insert(stored.end(), row.bytes.begin(), row.bytes.end());
            EXPECT_EQ(decodeSample(stored.data() + offset, row.format), row.expected);
        }
    }
    // NaN never equals itself, so it cannot be a row in the table above.
    std::vector<std::byte> nan = bytesOf(std::numeric_limits<float>::quiet_NaN());
    EXPECT_TRUE(std::isnan(decodeSample(nan.data(), CommonFormat::Float32)));
}

// Every common format, one to three channels, into either layout: sample f of
// channel c of the result is what frame f held at position c.
TEST(Deinterleave, PutsEachChannelWhereItsLayoutWantsIt) {
    constexpr std::uint32_t kFrames = 5;
    for (const CommonFormat commonFormat : kCommonFormats) {
        for (const std::uint32_t channels : {1u, 2u, 3u}) {
            for (const bool interleaved : {true, false}) {
                SCOPED_TRACE(testing::Message() << "format " << static_cast<int>(commonFormat) << ", " << channels
                                                << " channels, " << (interleaved ? "interleaved" : "deinterleaved"));
                const AudioFormat format{48000, channels, commonFormat, interleaved};
                auto expected = [&](std::uint32_t frame, std::uint32_t channel) {
                    // The cast comes before the subtraction, since unsigned 0 - 7 would wrap.
                    // Three channels span indices 0 to 14, giving -7/16 to 7/16; as Int16, -7/16
                    // is -14336.
                    return (static_cast<double>(frame * channels + channel) - 7) / 16;  // exact in every format
                };
                // The input is interleaved for both layouts: in stereo, frame 0's two samples come
                // first, then frame 1's.
                std::vector<std::byte> bytes;
                for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
                    for (std::uint32_t channel = 0; channel < channels; ++channel) {
                        const auto sample = encode(expected(frame, channel), commonFormat);
                        bytes.insert(bytes.end(), sample.begin(), sample.end());
                    }
                }

                // Straight into a larger buffer: the frames beyond the length stay as they were.
                auto direct = PcmBuffer::make(format, kFrames + 2);
                direct->setFrameLength(kFrames);
                deinterleave(bytes, *direct);
                // And as a captured sample buffer becomes a PCM buffer.
                const auto converted = SampleBuffer{format, bytes}.toPcmBuffer();
                // Stops here on failure, because the lines below dereference the result.
                ASSERT_TRUE(converted);
                EXPECT_EQ(converted->frameLength(), kFrames);
                for (std::uint32_t channel = 0; channel < channels; ++channel) {
                    for (std::uint32_t frame = 0; frame < kFrames; ++frame) {
                        EXPECT_EQ(sampleAt(*direct, channel, frame), expected(frame, channel));
                        EXPECT_EQ(sampleAt(*converted, channel, frame), expected(frame, channel));
                    }
                    // Frames 5 and 6 are within the capacity of 7, and expecting 0.0 relies on
                    // make returning zeroed samples.
                    EXPECT_EQ(sampleAt(*direct, channel, kFrames), 0.0);
                    EXPECT_EQ(sampleAt(*direct, channel, kFrames + 1), 0.0);
                }
            }
        }
    }
}

}  // namespace
}  // namespace brisvale::media
