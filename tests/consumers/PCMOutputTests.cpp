/*
 * Sends audio buffers through PCMOutput and checks the "pcm" events that come out, each holding
 * base64 text of 16-bit samples. Most tests inject a scripted converter that numbers its output
 * samples from zero, so chunk borders and order can be read from the values; the last test uses
 * the built-in conversion to 24 kHz. An EventRecorder collects the events, decodeBase64 turns them
 * back into samples, and a callback collects failure messages. Audio counts only between start and
 * stop, and stop can itself emit what the converter still holds.
 */
#include "consumers/PCMOutput.h"

#include "support/EventRecorder.h"
#include "support/RunAwaitable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>

namespace brisvale::consumers {
namespace {

using media::AudioFormat;
using media::CommonFormat;
using media::PcmBuffer;

const AudioFormat kFloat48k{48000, 1, CommonFormat::Float32, false};

// Reads six bits per character and takes out a byte whenever eight are available. "AQA=" gives the
// bytes 1 and 0, which is the sample 1 in little-endian order. The text must be well-formed
// base64.
std::vector<std::int16_t> decodeBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    unsigned value = 0;
    int bits = 0;
    for (char c : text) {
        if (c == '=') break;
        // Old bits leave at the top of the unsigned value, which is well defined; only the lowest
        // bits are read again.
        value = (value << 6) | static_cast<unsigned>(alphabet.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<unsigned char>((value >> bits) & 0xFF));
        }
    }
    // Two bytes make a sample, copied in the byte order of the machine.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

// Fills channel 0 only, so it suits mono formats. No samples give a buffer of length zero, for
// which the capacity is still 1.
std::shared_ptr<PcmBuffer> floatBuffer(const AudioFormat& format, const std::vector<float>& samples) {
    auto buffer = PcmBuffer::make(format, static_cast<std::uint32_t>(std::max<std::size_t>(samples.size(), 1)));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    if (!samples.empty()) std::memcpy(buffer->floatChannelData(0), samples.data(), samples.size() * sizeof(float));
    return buffer;
}

// Produces a fixed number of frames per call, counting how it is used.
struct ScriptedConverter final : media::AudioConverter {
    ScriptedConverter(AudioFormat from, std::uint32_t frames, bool fails) : from_(from), frames_(frames), fails_(fails) {}
    const AudioFormat& inputFormat() const override { return from_; }
    const AudioFormat& outputFormat() const override { return PCMOutput::outputFormat(); }
    // A null input is the request to drain, recorded as 0 frames. The script answers it like any
    // other call, so a drain also produces frames_ samples.
    bool convert(const PcmBuffer* input, PcmBuffer& output) override {
        // Recorded before the failure check, so failing calls are counted as well.
        inputs.push_back(input ? input->frameLength() : 0);
        if (fails_) return false;
        // Stays within the output buffer, so a capacity that is too small shows up as missing
        // frames.
        const std::uint32_t frames = std::min(frames_, output.frameCapacity());
        // Numbering restarts at zero for each call, not for each chunk.
        for (std::uint32_t i = 0; i < frames; ++i) output.int16ChannelData(0)[i] = static_cast<std::int16_t>(i);
        output.setFrameLength(frames);
        return true;
    }
    AudioFormat from_;
    std::uint32_t frames_;
    bool fails_;
    std::vector<std::uint32_t> inputs;
};

class PCMOutputTest : public ::testing::Test {
protected:
    // Builds an output whose converter factory can succeed, return null, or return a converter
    // that fails on each call. The counter and the messages go to the fixture.
    std::shared_ptr<PCMOutput> makeOutput(std::uint32_t framesPerConversion = 5000, bool converterFails = false,
                                          bool noConverter = false) {
        return std::make_shared<PCMOutput>(
            "them", [this](const std::string& message) { failures.push_back(message); },
            [=, this](const AudioFormat& from, const AudioFormat&) -> std::unique_ptr<media::AudioConverter> {
                // Counts attempts, including those that return no converter.
                ++convertersMade;
                if (noConverter) return nullptr;
                return std::make_unique<ScriptedConverter>(from, framesPerConversion, converterFails);
            });
    }
    std::vector<nlohmann::json> pcmEvents() { return recorder.eventsOfType("pcm"); }

    testing::EventRecorder recorder;
    std::vector<std::string> failures;
    int convertersMade = 0;
};

TEST(PCMOutputCapacity, FollowsTheRateRatioPlusHeadroom) {
    // 1600 frames at 16 kHz become 2400 at 24 kHz, and 64 frames of headroom give 2464.
    EXPECT_EQ(PCMOutput::outputCapacity(1600, 16000), 2464u);
    EXPECT_EQ(PCMOutput::outputCapacity(4800, 48000), 2464u);
    EXPECT_EQ(PCMOutput::outputCapacity(1024, 24000), 1088u);
    // The product is about 96 million million frames, beyond a 32-bit count, so there is no
    // capacity to return.
    EXPECT_EQ(PCMOutput::outputCapacity(4'000'000'000u, 1), std::nullopt);
    // A rate of zero has no ratio.
    EXPECT_EQ(PCMOutput::outputCapacity(10, 0), std::nullopt);
}

TEST_F(PCMOutputTest, CutsEachConvertedBufferIntoChunksOfAtMost2400Frames) {
    auto output = makeOutput(5000);
    testing::runAwaitable(output->start());
    // 2400 frames at 10 kHz allow 5760 + 64 = 5824 output frames, so the converter's 5000 fit and
    // are cut into 2400, 2400 and 200.
    output->append(floatBuffer({10000, 1, CommonFormat::Float32, false}, std::vector<float>(2400, 0.1f)));
    const auto events = pcmEvents();
    ASSERT_EQ(events.size(), 3u);
    std::vector<std::size_t> sizes;
    for (const auto& event : events) {
        EXPECT_EQ(event["speaker"], "them");
        // The type, the speaker and the audio, and nothing else.
        EXPECT_EQ(event.size(), 3u);
        sizes.push_back(decodeBase64(event["audio"]).size());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{2400, 2400, 200}));
    EXPECT_EQ(decodeBase64(events[1]["audio"])[0], 2400);  // the chunks continue one stream
}

// The lines are built around the audio without the JSON writer: each must be
// byte for byte what the writer makes of the same event, whatever the speaker's
// text (quotes, a backslash, non-ASCII, bytes that are not UTF-8) and whatever
// base64 padding the chunk ends with.
TEST(PCMOutputLines, AreTheEventsTheJsonWriterWouldWrite) {
    for (const std::string speaker : {"me", "them", "say \"hi\" \\ now", "Mic\xc3\xa9", "bad \xff byte"}) {
        // These counts cover the base64 endings: 1 frame is 2 bytes and ends in one "=", 2 frames
        // are 4 bytes and end in two, 3 frames are 6 bytes and need none. 2401 frames make a full
        // chunk and a second one with a single frame.
        for (const std::uint32_t frames : {1u, 2u, 3u, 2401u}) {
            SCOPED_TRACE(speaker + ", " + std::to_string(frames) + " frames");
            testing::EventRecorder recorder;
            PCMOutput output(speaker, [](const std::string&) {}, [frames](const AudioFormat& from, const AudioFormat&) {
                return std::make_unique<ScriptedConverter>(from, frames, false);
            });
            testing::runAwaitable(output.start());
            // Input at the output rate leaves room for as many frames as were put in, so the
            // converter is not cut short.
            output.append(floatBuffer({24000, 1, CommonFormat::Float32, false}, std::vector<float>(frames, 0.1f)));
            std::vector<std::int16_t> samples;
            for (const auto& line : recorder.lines()) {
                const auto event = nlohmann::json::parse(line);
                const std::string audio = event.at("audio");
                // The audio is taken from the line itself, so this compares the text around it and
                // its escaping; the samples are checked separately below.
                EXPECT_EQ(line, protocol::serialize(protocol::events::pcm(speaker, audio)));
                const auto decoded = decodeBase64(audio);
                samples.insert(samples.end(), decoded.begin(), decoded.end());
            }
            ASSERT_EQ(samples.size(), frames);
            // Joined over all chunks, the values must count up without a gap.
            for (std::uint32_t i = 0; i < frames; ++i) EXPECT_EQ(samples[i], static_cast<std::int16_t>(i));
        }
    }
}

TEST_F(PCMOutputTest, EmptyBuffersAndBuffersOutsideStartAndStopEmitNothing) {
    auto output = makeOutput();
    output->append(floatBuffer(kFloat48k, std::vector<float>(480, 0.1f)));  // before start
    testing::runAwaitable(output->start());
    output->append(floatBuffer(kFloat48k, {}));  // zero frames
    // Neither the early buffer nor the empty one may even create a converter.
    EXPECT_EQ(convertersMade, 0);
    testing::runAwaitable(output->stop());
    // A second stop must be harmless and emit nothing.
    testing::runAwaitable(output->stop());
    output->append(floatBuffer(kFloat48k, std::vector<float>(480, 0.1f)));  // after stop
    EXPECT_TRUE(pcmEvents().empty());
    EXPECT_TRUE(failures.empty());
}

TEST_F(PCMOutputTest, AFormatChangeMakesANewConverterAndStopDrainsTheLastOne) {
    // 100 frames fit in one chunk, so each conversion gives exactly one event and events can be
    // counted as conversions.
    auto output = makeOutput(100);
    testing::runAwaitable(output->start());
    output->append(floatBuffer(kFloat48k, std::vector<float>(480, 0.1f)));
    output->append(floatBuffer(kFloat48k, std::vector<float>(480, 0.1f)));
    // The second buffer has the same format and reuses the converter.
    EXPECT_EQ(convertersMade, 1);
    output->append(floatBuffer({44100, 1, CommonFormat::Float32, false}, std::vector<float>(441, 0.1f)));
    EXPECT_EQ(convertersMade, 2);
    testing::runAwaitable(output->stop());
    // The converter that was replaced is not drained, otherwise there would be five.
    EXPECT_EQ(pcmEvents().size(), 4u);  // three buffers and the drain
}

struct FailureCase {
    std::string name;
    bool noConverter;
    bool converterFails;
};

// Joins the fixture with a parameter, so both ways of failing run through the same test.
class PCMOutputFailure : public PCMOutputTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PCMOutputFailure, ReportsOnceThenStaysSilent) {
    auto output = makeOutput(100, GetParam().converterFails, GetParam().noConverter);
    testing::runAwaitable(output->start());
    // The repeated appends show that the failure is remembered: one message for three buffers, and
    // stop adds none.
    for (int i = 0; i < 3; ++i) output->append(floatBuffer(kFloat48k, std::vector<float>(480, 0.1f)));
    testing::runAwaitable(output->stop());
    EXPECT_EQ(failures, std::vector<std::string>{PCMOutput::kFailureMessage});
    EXPECT_TRUE(pcmEvents().empty());
}

// The last argument names the tests after the case; the names may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PCMOutputFailure,
                         ::testing::Values(FailureCase{"NoConverter", true, false},
                                           FailureCase{"ConversionFails", false, true}),
                         [](const ::testing::TestParamInfo<FailureCase>& c) { return c.param.name; });

TEST_F(PCMOutputTest, TheFailureHandlerRunsAfterTheLockIsReleased) {
    // A receiver that stops the output from another thread while it handles the
    // failure must not wait for the append that failed; the wait is bounded so
    // that a held lock fails the test instead of hanging it.
    std::shared_ptr<PCMOutput> output;
    // Kept outside the handler because the future of std::async waits for its thread when
    // destroyed. Inside the handler that would be a wait without a bound.
    std::future<void> stopping;
    bool stoppedDuringHandler = false;
    output = std::make_shared<PCMOutput>(
        "them",
        [&](const std::string& message) {
            failures.push_back(message);
            stopping = std::async(std::launch::async, [&] { testing::runAwaitable(output->stop()); });
            // True only if stop() finished while the handler was still running.
            stoppedDuringHandler = stopping.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        },
        [](const AudioFormat&, const AudioFormat&) -> std::unique_ptr<media::AudioConverter> { return nullptr; });
    testing::runAwaitable(output->start());
    output->append(floatBuffer(kFloat48k, std::vector<float>(480, 0.1f)));
    // Joins the thread before the output it refers to goes away, and passes on an exception from
    // it.
    stopping.get();
    EXPECT_TRUE(stoppedDuringHandler);
    EXPECT_EQ(failures, std::vector<std::string>{PCMOutput::kFailureMessage});
    EXPECT_TRUE(pcmEvents().empty());
}

TEST_F(PCMOutputTest, ResamplesRealAudioToTwentyFourKilohertzSixteenBit) {
    // Without a factory argument the output uses its own converter.
    auto output = std::make_shared<PCMOutput>("me", [this](const std::string& m) { failures.push_back(m); });
    testing::runAwaitable(output->start());
    // One second of a 0.5 sine at 48 kHz in 1024-frame buffers, then one at 16 kHz
    // as int16 sample buffer (the system-audio form).
    std::vector<float> sine(48000);
    for (std::size_t i = 0; i < sine.size(); ++i) sine[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * i / 48000.0));
    // 48000 frames make 46 full buffers and a last one of 896.
    for (std::size_t start = 0; start < sine.size(); start += 1024) {
        const auto end = std::min(sine.size(), start + 1024);
        output->append(floatBuffer(kFloat48k, std::vector<float>(sine.begin() + static_cast<long>(start), sine.begin() + static_cast<long>(end))));
    }
    // Stopping comes before reading the events, because the drain may add the last samples.
    testing::runAwaitable(output->stop());
    std::vector<std::int16_t> samples;
    for (const auto& event : pcmEvents()) {
        auto chunk = decodeBase64(event["audio"]);
        EXPECT_LE(chunk.size(), 2400u);
        samples.insert(samples.end(), chunk.begin(), chunk.end());
    }
    EXPECT_TRUE(failures.empty());
    // One second at 24 kHz; the margin allows for a few frames more or less at the edges of the
    // resampler.
    EXPECT_NEAR(static_cast<double>(samples.size()), 24000.0, 100.0);
    double sumOfSquares = 0;
    // Leaves out about 2000 samples at each end, where the signal starts and stops.
    for (std::size_t i = 2000; i < 22000; ++i) sumOfSquares += (samples[i] / 32768.0) * (samples[i] / 32768.0);
    // The root mean square of a sine is its amplitude divided by the square root of two: 0.5 gives
    // 0.3536.
    EXPECT_NEAR(std::sqrt(sumOfSquares / 20000), 0.3536, 0.005);

    // Drops the events of the first output, so the frame count below belongs to the second alone.
    recorder.clear();
    auto system = std::make_shared<PCMOutput>("them", [this](const std::string& m) { failures.push_back(m); });
    testing::runAwaitable(system->start());
    media::SampleBuffer buffer;
    buffer.format = AudioFormat{16000, 1, CommonFormat::Int16, true};
    // 1600 frames at 16 kHz are a tenth of a second, hence about 2400 frames after conversion.
    std::vector<std::int16_t> quiet(1600, 1000);
    buffer.data.resize(quiet.size() * 2);
    std::memcpy(buffer.data.data(), quiet.data(), buffer.data.size());
    system->append(buffer);
    // Has data but no format. If it were converted too, the frame count would be about twice as
    // high.
    media::SampleBuffer noFormat;
    noFormat.data = buffer.data;
    system->append(noFormat);  // dropped silently
    testing::runAwaitable(system->stop());
    std::size_t frames = 0;
    for (const auto& event : pcmEvents()) frames += decodeBase64(event["audio"]).size();
    EXPECT_NEAR(static_cast<double>(frames), 2400.0, 80.0);
    // Dropping the buffer without a format must not be reported as a failure.
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace brisvale::consumers
