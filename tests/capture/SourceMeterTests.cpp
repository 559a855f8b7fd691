/*
 * Checks how raw sample buffers turn into a level, and how a running meter turns levels into JSON
 * source events. The level tests call the static computation on hand-made buffers and need no
 * clock. The tick tests hand buffers to a meter on a virtual scheduler, move time by hand and read
 * what was emitted from a recorder. Reading empties the recorder, so several tests drain the first
 * tick before they look at later events.
 */
#include "capture/SourceMeter.h"

#include "runtime/VirtualScheduler.h"
#include "support/EventRecorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brisvale::capture {
namespace {

using namespace std::chrono_literals;
using media::AudioBufferView;
using media::AudioFormat;
using media::CommonFormat;

const AudioFormat kFloatMono{48000, 1, CommonFormat::Float32, false};

std::vector<float> sine(double amplitude, std::size_t frames) {
    std::vector<float> samples(frames);
    for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 440 * i / 48000.0));
    return samples;
}

template <typename Sample>
std::optional<double> levelOf(const std::vector<Sample>& samples, CommonFormat format, std::size_t byteSize = SIZE_MAX) {
    // A smaller byteSize cuts the buffer short, even inside a sample: 7 of 8 bytes leave one float
    // and three stray bytes. The minimum keeps the view within the vector.
    const AudioBufferView view{samples.data(), std::min(byteSize, samples.size() * sizeof(Sample))};
    return SourceMeter::level({&view, 1}, AudioFormat{48000, 1, format, true});
}

TEST(SourceMeterLevel, ReadsEachSampleFormat) {
    EXPECT_NEAR(*levelOf(sine(0.5, 4800), CommonFormat::Float32), 0.3536, 0.001);
    const std::vector<double> doubles{0.5, -0.5};
    EXPECT_DOUBLE_EQ(*levelOf(doubles, CommonFormat::Float64), 0.5);
    const std::vector<std::int16_t> square{32767, -32768, 32767, -32768};
    // Full scale is asymmetric: 32767 / 32768 is 0.99997, so the result may fall just short of 1.0
    // but must not pass it.
    EXPECT_GT(*levelOf(square, CommonFormat::Int16), 0.9999);
    EXPECT_LE(*levelOf(square, CommonFormat::Int16), 1.0);
    const std::vector<std::int16_t> silence(100, 0);
    EXPECT_EQ(*levelOf(silence, CommonFormat::Int16), 0.0);
    const std::vector<std::int32_t> int32{1 << 30, -(1 << 30)};
    EXPECT_DOUBLE_EQ(*levelOf(int32, CommonFormat::Int32), 0.5);
    const std::vector<float> loud{4.0f, -4.0f};
    EXPECT_EQ(*levelOf(loud, CommonFormat::Float32), 1.0);  // capped
}

TEST(SourceMeterLevel, SkipsWhatCannotBeMeasured) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    EXPECT_FALSE(levelOf(std::vector<float>{nan, inf, -inf}, CommonFormat::Float32));
    // Non-finite samples leave both the sum and the count: two samples of size 0.5 give 0.5, where
    // counting all four would give 0.354.
    EXPECT_DOUBLE_EQ(*levelOf(std::vector<float>{nan, 0.5f, inf, -0.5f}, CommonFormat::Float32), 0.5);
    EXPECT_FALSE(levelOf(std::vector<float>{0.5f}, CommonFormat::Other));
    EXPECT_FALSE(levelOf(std::vector<float>{0.5f}, CommonFormat::Float32, 3));  // less than one sample
    // Trailing partial sample skipped; an absent data pointer counts nothing.
    EXPECT_DOUBLE_EQ(*levelOf(std::vector<float>{0.5f, 0.9f}, CommonFormat::Float32, 7), 0.5);
    const AudioBufferView absent{nullptr, 64};
    EXPECT_FALSE(SourceMeter::level({&absent, 1}, kFloatMono));
    // Deinterleaved channels pool as separate buffers.
    const std::vector<float> left{1.0f, 1.0f};
    const std::vector<float> right{0.0f, 0.0f};
    const AudioBufferView both[] = {{left.data(), 8}, {right.data(), 8}};
    // All four samples share one mean: (1 + 1 + 0 + 0) / 4 = 0.5, whose root is 0.7071. Averaging
    // the channels' own levels would give 0.5 instead.
    EXPECT_NEAR(*SourceMeter::level(both, AudioFormat{48000, 2, CommonFormat::Float32, false}), std::sqrt(0.5), 1e-12);
}

class SourceMeterTicks : public ::testing::Test {
protected:
    void feed(double amplitude) {
        const std::vector<double> samples(1, amplitude);  // one sample: RMS = |amplitude| exactly
        const AudioBufferView view{samples.data(), samples.size() * sizeof(double)};
        meter->observe({&view, 1}, AudioFormat{48000, 1, CommonFormat::Float64, false});
    }
    std::vector<nlohmann::json> takeSources() { return recorder.take(); }

    runtime::VirtualScheduler scheduler;
    testing::EventRecorder recorder;
    std::shared_ptr<SourceMeter> meter = SourceMeter::make("me", scheduler);
};

TEST_F(SourceMeterTicks, FirstTickAtOnceThenEvery125Milliseconds) {
    meter->start();
    // Runs what is already due without moving the clock, so the first tick shows up at time zero.
    scheduler.runUntilIdle();
    auto events = takeSources();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (nlohmann::json{{"type", "source"}, {"speaker", "me"}, {"ready", false}, {"active", false}, {"level", 0.0}}));
    // The JSON library compares 0.0 and 0 as equal, so the type is checked apart: a tick's level
    // is a float, the final event's an integer.
    EXPECT_TRUE(events[0]["level"].is_number_float());
    scheduler.advance(1s);
    // 1000 ms / 125 ms = 8 ticks; the one at time zero was already taken.
    EXPECT_EQ(takeSources().size(), 8u);
    meter->stop();
}

TEST_F(SourceMeterTicks, ReportsThePeakOfEachPeriodAndReadinessForOneSecond) {
    meter->start();
    scheduler.runUntilIdle();
    takeSources();
    feed(0.2);
    // The loudest buffer sits in the middle, so neither the first (0.2) nor the last (0.1) can
    // pass for the peak.
    feed(0.5);
    feed(0.1);
    scheduler.advance(125ms);
    auto tick = takeSources().at(0);
    EXPECT_EQ(tick["ready"], true);
    EXPECT_EQ(tick["active"], true);
    EXPECT_NEAR(tick["level"].get<double>(), 0.5, 1e-6);
    // The next tick has no new buffer: level 0, still ready.
    scheduler.advance(125ms);
    tick = takeSources().at(0);
    EXPECT_EQ(tick["ready"], true);
    EXPECT_EQ(tick["level"], 0.0);
    // A buffer exactly 1.0 s old no longer counts. The buffer arrived at +0 ms;
    // ticks fall at 875 ms (ready) and 1000 ms (not ready).
    scheduler.advance(625ms);
    EXPECT_EQ(takeSources().back()["ready"], true);
    scheduler.advance(125ms);
    EXPECT_EQ(takeSources().back()["ready"], false);
    meter->stop();
}

TEST_F(SourceMeterTicks, ActiveOnlyStrictlyAboveTheThreshold) {
    meter->start();
    scheduler.runUntilIdle();
    takeSources();
    // The limit itself, 0.008, counts as inactive. Each pass drains its tick, so at(0) is the one
    // for the level just fed.
    for (auto [level, active] : {std::pair{0.008, false}, std::pair{0.0081, true}}) {
        feed(level);
        scheduler.advance(125ms);
        EXPECT_EQ(takeSources().at(0)["active"], active) << level;
    }
    meter->stop();
}

TEST_F(SourceMeterTicks, FinalEventIsTheLastAndBuffersAfterStopChangeNothing) {
    meter->start();
    scheduler.runUntilIdle();
    meter->stop();
    feed(0.5);
    scheduler.advance(1s);
    auto events = takeSources();
    ASSERT_EQ(events.size(), 2u);
    // Comparing the text fixes the level as 0 rather than 0.0; the keys come out sorted because
    // the library keeps objects in a sorted map.
    EXPECT_EQ(events[1].dump(), R"({"active":false,"level":0,"ready":false,"speaker":"me","type":"source"})");
    EXPECT_TRUE(events[1]["level"].is_number_integer());
}

TEST_F(SourceMeterTicks, ANeverStartedMeterStillEmitsItsFinalEvent) {
    auto them = SourceMeter::make("them", scheduler);
    feed(0.5);  // not running: ignored
    them->stop();
    auto events = takeSources();
    // The fixture's own meter is neither started nor stopped here, so the one event belongs to the
    // other meter.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["speaker"], "them");
    EXPECT_EQ(events[0]["level"], 0);
}

// A start that a stop overtook (the session starts its meter outside its own
// lock) must not tick after the final event.
TEST_F(SourceMeterTicks, AStartAfterTheStopNeverTicks) {
    meter->stop();
    meter->start();
    feed(0.5);
    scheduler.advance(1s);
    auto events = takeSources();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"active":false,"level":0,"ready":false,"speaker":"me","type":"source"})");
}

// Halted, a meter reads no more, even if started again; its stop still
// writes the final event, once.
TEST_F(SourceMeterTicks, AHaltedMeterReadsNoMoreAndItsStopWritesTheFinalEvent) {
    meter->start();
    scheduler.runUntilIdle();
    takeSources();
    meter->halt();
    meter->start();
    feed(0.5);
    scheduler.advance(1s);
    // Covers halt() too, which writes no event of its own.
    EXPECT_TRUE(takeSources().empty());
    meter->stop();
    auto events = takeSources();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dump(), R"({"active":false,"level":0,"ready":false,"speaker":"me","type":"source"})");
}

}  // namespace
}  // namespace brisvale::capture
