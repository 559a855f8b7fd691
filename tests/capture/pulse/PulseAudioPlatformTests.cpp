// The PulseAudio backend in process, each test against its own private server.
#include "capture/AudioInputs.h"
#include "capture/pulse/PulseAudioPlatform.h"
#include "media/Samples.h"
#include "protocol/CaptureError.h"
#include "runtime/Async.h"
#include "runtime/EventLoop.h"
#include "support/AudioServer.h"
#include "support/HandshakeOnlyServer.h"
#include "support/RunAwaitable.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace brisvale::capture {
namespace {

using testing::AudioServer;
using namespace std::chrono_literals;

// Everything the tap or a sample handler delivered, with the thread it ran on.
class Collector {
public:
    // Takes one delivery's samples as one vector per channel and appends each to what that channel
    // already holds. Callers on other threads read the result through the locked getters below.
    void add(std::vector<std::vector<float>> channels, std::uint32_t frames) {
        // Counted before the mutex is taken: a second call that arrives while the first holds the
        // lock raises the count to 2 and is seen as overlapping. Behind the lock the count could
        // never pass 1.
        const bool alone = ++inside_ == 1;
        // Destroyed after the lock, which is declared later, so the call counts as under way until
        // its very end, however the function is left.
        struct Leave {
            std::atomic<int>& inside;
            ~Leave() { --inside; }
        } leave{inside_};
        std::lock_guard lock(mutex_);
        // Stays true once set, so one overlap anywhere in a run is still visible at its end.
        overlapped_ = overlapped_ || !alone;
        frameLengths_.push_back(frames);
        threads_.push_back(std::this_thread::get_id());
        // Grows to the widest delivery seen and never shrinks. The first call creates the
        // channels, which is why the readers must cope with an empty channels_.
        if (channels_.size() < channels.size()) channels_.resize(channels.size());
        for (std::size_t channel = 0; channel < channels.size(); ++channel) {
            channels_[channel].insert(channels_[channel].end(), channels[channel].begin(), channels[channel].end());
        }
        changed_.notify_all();
    }
    // Waits until at least this many frames arrived.
    bool waitForFrames(std::size_t frames, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // Channel 0 stands for the whole recording. The predicate is checked before the first
        // wait, so frames that came earlier count too, and a timeout returns false instead of
        // failing the test.
        return changed_.wait_for(lock, timeout, [&] { return !channels_.empty() && channels_[0].size() >= frames; });
    }
    std::size_t frames() const {
        std::lock_guard lock(mutex_);
        return channels_.empty() ? 0 : channels_[0].size();
    }
    std::vector<float> channel(std::size_t index) const {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so the caller can go through it while deliveries go
        // on. A channel that never arrived reads as empty.
        return index < channels_.size() ? channels_[index] : std::vector<float>{};
    }
    std::vector<std::uint32_t> frameLengths() const {
        std::lock_guard lock(mutex_);
        return frameLengths_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    // Whether a call began while another was still under way.
    bool overlapped() const {
        std::lock_guard lock(mutex_);
        return overlapped_;
    }

private:
    // Atomic because add() changes it outside the mutex.
    std::atomic<int> inside_{0};
    bool overlapped_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<float>> channels_;
    std::vector<std::uint32_t> frameLengths_;
    std::vector<std::thread::id> threads_;
};

// Root mean square of the loudest stretch of this many samples.
double loudestRms(const std::vector<float>& samples, std::size_t window) {
    // Stays 0 when there are fewer samples than one window, so a recording that is too short fails
    // a loudness check rather than passing it.
    double best = 0;
    // Windows overlap by three quarters: with a window of 4800 they start at 0, 1200, 2400 and so
    // on, so a tone that begins between two steps still fills one of them. The window must be at
    // least 4, or the step would be 0 and the loop would not end.
    for (std::size_t start = 0; start + window <= samples.size(); start += window / 4) {
        double sum = 0;
        for (std::size_t i = start; i < start + window; ++i) sum += double{samples[i]} * samples[i];
        best = std::max(best, std::sqrt(sum / static_cast<double>(window)));
    }
    return best;
}

using testing::runAwaitable;

// Gives a test its own server and a platform connected through the environment. A test calls
// startServer() first, since server_ and platform_ are null until then, and TearDown() takes both
// down in the opposite order.
class PulseAudioPlatformTest : public ::testing::Test {
protected:
    void startServer(AudioServer::Options options = {}) {
        server_ = std::make_unique<AudioServer>(std::move(options));
        ASSERT_TRUE(server_->ready()) << server_->failure();
        // The environment is exported before the platform is made, so that the platform finds this
        // test's server through it.
        server_->exportEnvironment();
        platform_ = pulse::makePulseAudioPlatform(loop_);
    }
    void TearDown() override {
        // The platform goes first, so that it gives up its connection while the server is still
        // there to take part.
        platform_.reset();
        server_.reset();
    }

    // Taps the microphone until stopped; every buffer goes to the collector.
    void tapMicrophone(MicrophoneInput& input, Collector& collector) {
        // The tap is installed with the format the input itself reports, and before start(), so
        // that no audio is captured without a receiver.
        const auto format = runAwaitable(input.outputFormat());
        // A failed ASSERT returns from this helper alone, not from the test. That is why callers
        // wrap the call in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(format);
        // The collector is held by reference: the caller must stop the input before the collector
        // goes out of scope.
        input.installTap(1024, *format, [&collector](const media::PcmBuffer& buffer) {
            std::vector<std::vector<float>> channels;
            // Copies each channel out of the buffer, so the collector keeps nothing that points
            // into it.
            for (std::uint32_t channel = 0; channel < buffer.format().channels; ++channel) {
                const float* data = buffer.floatChannelData(channel);
                channels.emplace_back(data, data + buffer.frameLength());
            }
            collector.add(std::move(channels), buffer.frameLength());
        });
        runAwaitable(input.start());
    }

    // Names of the sources that clients' record streams are on now.
    std::vector<std::string> recordedSources() const {
        // Splits at single tabs, so an empty column in the middle still takes its place and the
        // later ones keep their index.
        auto columns = [](const std::string& line) {
            std::vector<std::string> fields;
            std::istringstream words(line);
            std::string field;
            while (std::getline(words, field, '\t')) fields.push_back(field);
            return fields;
        };
        // The stream list names a source by its index alone, so the names are looked up here
        // first. A line "1, mic, ..." (with tabs) gives sourceNames["1"] = "mic", and a stream
        // line whose second column is "1" is then recorded as "mic".
        std::map<std::string, std::string> sourceNames;
        std::istringstream sources(server_->pactl({"list", "short", "sources"}));
        for (std::string line; std::getline(sources, line);) {
            if (const auto fields = columns(line); fields.size() > 1) sourceNames[fields[0]] = fields[1];
        }
        std::vector<std::string> recorded;
        std::istringstream outputs(server_->pactl({"list", "short", "source-outputs"}));
        for (std::string line; std::getline(outputs, line);) {
            // Streams of clients only: a filter module's own stream has no client ("-").
            if (const auto fields = columns(line); fields.size() > 2 && fields[2] != "-" && sourceNames.count(fields[1])) {
                // The count() in the condition has already proved the key is there, so operator[]
                // inserts no empty name. Two streams on one source give its name twice, in the
                // server's order.
                recorded.push_back(sourceNames[fields[1]]);
            }
        }
        return recorded;
    }

    // Declared before platform_, which is built on it, so the loop is destroyed after the
    // platform.
    runtime::EventLoop loop_;
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<AudioPlatform> platform_;
};

// Monitors must be left out: the extra null sink brings auxfeed.monitor with it, yet two devices
// are expected. Sorting by uid or name would put "aux" and "AuxIn" first, so the order checked
// here can only be the server's.
TEST_F(PulseAudioPlatformTest, ListsSourcesThatAreNotMonitorsInServerOrderAndReleasesTheConnection) {
    startServer({.modules = {"module-null-sink sink_name=auxfeed channels=1 norewinds=1",
                             "module-remap-source source_name=aux master=auxfeed.monitor channels=1 "
                             "source_properties=device.description=AuxIn"}});
    const auto devices = runAwaitable(AudioInputs::devices(*platform_));
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].uid, "mic");
    EXPECT_EQ(devices[0].name, "VirtualMic");
    EXPECT_EQ(devices[1].uid, "aux");
    EXPECT_EQ(devices[1].name, "AuxIn");
    EXPECT_THAT(server_->pactl({"list", "clients"}), ::testing::HasSubstr("brisvale-audio"));

    // The listing before this showed the client under its name, so its absence now means the
    // connection was released, not that the search text is wrong.
    platform_.reset();
    EXPECT_THAT(server_->pactl({"list", "clients"}), ::testing::Not(::testing::HasSubstr("brisvale-audio")));
}

TEST_F(PulseAudioPlatformTest, WithoutAServerNothingIsListedAndAccessFailsWithTheLibrarysDescription) {
    AudioServer placeholder;  // only for its private folder and environment
    ASSERT_TRUE(placeholder.ready()) << placeholder.failure();
    placeholder.exportEnvironment();
    // Stops the server but leaves the exported environment pointing at it, so a connection attempt
    // finds nobody listening and is refused.
    placeholder.run({std::string(BRISVALE_SOURCE_DIR) + "/scripts/audio-server.sh", "stop", placeholder.directory()});
    auto platform = pulse::makePulseAudioPlatform(loop_);

    // Listing devices turns the failure into an empty list, while the calls below must throw it.
    EXPECT_TRUE(runAwaitable(AudioInputs::devices(*platform)).empty());
    try {
        runAwaitable(platform->requestMicrophoneAccess());
        FAIL() << "access was granted without a server";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "Connection refused");
    }
    // The failure recorded by the attempt, not a second attempt's.
    try {
        runAwaitable(platform->shareableDisplays());
        FAIL() << "displays were listed without a server";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "Connection refused");
    }
    MicrophoneInput& input = platform->inputNode();
    // Two handlers keep two failures apart: InputSourceError speaks of an unusable microphone, and
    // a server that cannot be reached must not be reported as that.
    try {
        runAwaitable(input.outputFormat());
        FAIL() << "the input has a format without a server";
    } catch (const InputSourceError&) {
        FAIL() << "an unreachable server was taken for a missing microphone";
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "Connection refused");
    }
}

TEST_F(PulseAudioPlatformTest, MicrophoneDeliversFloatBuffersOfTheTapSizeOffTheCallersThread) {
    startServer();
    ASSERT_TRUE(runAwaitable(platform_->requestMicrophoneAccess()));
    MicrophoneInput& input = platform_->inputNode();
    input.setVoiceProcessingEnabled(true);
    // An empty uid leaves the choice of source alone, so the server's default microphone is used.
    runAwaitable(AudioInputs::select(*platform_, "", input));
    const auto format = runAwaitable(input.outputFormat());
    ASSERT_TRUE(format);
    EXPECT_EQ(*format, (media::AudioFormat{48000, 1, media::CommonFormat::Float32, false}));

    Collector collector;
    ASSERT_NO_FATAL_FAILURE(tapMicrophone(input, collector));
    // This server has no echo canceller: the input runs its own, on the speaker's monitor.
    EXPECT_TRUE(input.isVoiceProcessingEnabled());
    server_->playIntoMicrophone(server_->makeSine("tone.wav", 1.0, 1000, 0.5));
    // 48000 frames are one second at the input's 48 kHz.
    ASSERT_TRUE(collector.waitForFrames(48000));
    input.stop();
    input.removeTap();

    const auto lengths = collector.frameLengths();
    // The last buffer is left out of the check, so a shorter remainder at the stop is allowed.
    // Writing i + 1 < size() also keeps an empty list from wrapping around, as size() - 1 would.
    for (std::size_t i = 0; i + 1 < lengths.size(); ++i) EXPECT_EQ(lengths[i], 1024u) << "buffer " << i;
    // The tap runs off the caller's thread, one call at a time: on a strand of
    // the loop's workers, so not always on the same one of them.
    const auto threads = collector.threads();
    ASSERT_FALSE(threads.empty());
    for (const auto& thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_FALSE(collector.overlapped());
    // A sine with a peak of 0.5 has an RMS of 0.5 / sqrt(2), about 0.354. The window of 4800
    // samples is 100 ms, or 100 whole periods of 1 kHz, so it does not matter where in a period it
    // starts.
    EXPECT_NEAR(loudestRms(collector.channel(0), 4800), 0.5 / std::sqrt(2.0), 0.01);

    // Read after stop() returned. The 200 ms that follow would hold about nine buffers of 1024
    // frames if the input were still running.
    const std::size_t framesAtStop = collector.frames();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(collector.frames(), framesAtStop) << "the tap ran after stop()";
}

// A tap that stops the input itself cannot wait for its own delivery: the stop
// returns at once, and the stop that follows from elsewhere ends the run.
TEST_F(PulseAudioPlatformTest, StopFromInsideTheTapReturnsAndAStopFromOutsideEndsTheRun) {
    startServer();
    ASSERT_TRUE(runAwaitable(platform_->requestMicrophoneAccess()));
    MicrophoneInput& input = platform_->inputNode();
    const auto format = runAwaitable(input.outputFormat());
    ASSERT_TRUE(format);
    std::promise<void> stoppedInside;
    std::atomic<int> calls{0};
    input.installTap(1024, *format, [&](const media::PcmBuffer&) {
        // Further calls may come after the first, since a stop from inside does not wait. The test
        // for 1 keeps the promise from being set twice, which would throw.
        if (++calls == 1) {
            input.stop();
            stoppedInside.set_value();
        }
    });
    runAwaitable(input.start());
    ASSERT_EQ(stoppedInside.get_future().wait_for(10s), std::future_status::ready);
    input.stop();
    // Read once the outside stop has returned: from here on the count must stand still.
    const int callsAtStop = calls;
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(calls, callsAtStop) << "the tap ran after stop()";
    input.removeTap();
}

// Two stops at once (the host's, and the start's own when the host's came as
// it ended): neither returns before the audio captured so far is delivered.
TEST_F(PulseAudioPlatformTest, TwoStopsAtOnceBothReturnAfterTheLastDelivery) {
    startServer();
    ASSERT_TRUE(runAwaitable(platform_->requestMicrophoneAccess()));
    MicrophoneInput& input = platform_->inputNode();
    input.setVoiceProcessingEnabled(true);
    const auto format = runAwaitable(input.outputFormat());
    ASSERT_TRUE(format);
    // A slow tap: audio waits on the tap queue when the stops come.
    std::atomic<int> sequence{0};
    // The tap and both stops draw numbers from one shared sequence, and lastTap keeps the latest
    // the tap drew. A stop that returned too early would hold a lower number than a delivery that
    // finished after it.
    std::atomic<int> lastTap{0};
    std::promise<void> backlog;
    std::atomic<int> calls{0};
    input.installTap(1024, *format, [&](const media::PcmBuffer&) {
        // The number is drawn after the sleep, so a call still under way when a stop returns early
        // draws the higher number and gives the early return away.
        std::this_thread::sleep_for(20ms);
        lastTap = ++sequence;
        // Equality rather than >=, as later calls must not set the promise again.
        if (++calls == 10) backlog.set_value();
    });
    runAwaitable(input.start());
    ASSERT_EQ(backlog.get_future().wait_for(20s), std::future_status::ready);
    // One slot for each thread. They are read after both joins, when neither stop can still be
    // running.
    std::atomic<int> returned[2] = {0, 0};
    std::thread first([&] {
        input.stop();
        returned[0] = ++sequence;
    });
    std::thread second([&] {
        input.stop();
        returned[1] = ++sequence;
    });
    first.join();
    second.join();
    EXPECT_GT(returned[0].load(), lastTap.load());
    EXPECT_GT(returned[1].load(), lastTap.load());
    input.removeTap();
}

TEST_F(PulseAudioPlatformTest, SelectedStereoSourceArrivesDeinterleaved) {
    // The sink is the feed and the remapped source is the microphone: what is played into stfeed
    // comes out of stmic with both channels.
    startServer({.modules = {"module-null-sink sink_name=stfeed channels=2 rate=44100 norewinds=1",
                             "module-remap-source source_name=stmic master=stfeed.monitor channels=2 "
                             "source_properties=device.description=StereoMic"}});
    ASSERT_TRUE(runAwaitable(platform_->requestMicrophoneAccess()));
    MicrophoneInput& input = platform_->inputNode();
    runAwaitable(AudioInputs::select(*platform_, "stmic", input));
    const auto format = runAwaitable(input.outputFormat());
    ASSERT_TRUE(format);
    // PipeWire's graph runs at 48 kHz: that is the device's rate there.
    const double rate = AudioServer::onPipeWire() ? 48000 : 44100;
    EXPECT_EQ(*format, (media::AudioFormat{rate, 2, media::CommonFormat::Float32, false}));

    Collector collector;
    ASSERT_NO_FATAL_FAILURE(tapMicrophone(input, collector));
    // Left channel a 0.5 sine, right channel silent.
    const std::string file = server_->directory() + "/left.wav";
    // In sox, "remix 1 0" takes the left output from input channel 1 and makes the right one
    // silent. Channels that were swapped, mixed or left interleaved would put sound where the
    // checks below expect none.
    ASSERT_EQ(testing::runToEnd({AudioServer::tool("sox"), "-n", "-r", "44100", "-c", "2", "-b", "16", file, "synth", "1", "sine", "1000",
                                 "vol", "0.5", "remix", "1", "0"})
                  .status,
              0);
    ASSERT_EQ(server_->run({AudioServer::tool("paplay"), "--device=stfeed", file}, 30s).status, 0);
    ASSERT_TRUE(collector.waitForFrames(44100));
    input.stop();

    EXPECT_NEAR(loudestRms(collector.channel(0), 4410), 0.5 / std::sqrt(2.0), 0.01);
    EXPECT_LT(loudestRms(collector.channel(1), 4410), 0.001);
}

TEST_F(PulseAudioPlatformTest, DevicesThatCannotBeUsedGiveTheDirectorysMessages) {
    startServer();
    // A default input that only monitors the speaker is not a microphone. It is
    // set before this process connects: PipeWire tells each connected client of
    // a new default on its own, so one connected earlier may learn it a moment
    // after pactl sees it.
    server_->pactl({"set-default-source", "spk.monitor"});
    MicrophoneInput& input = platform_->inputNode();
    // This must not throw although the default source is unusable here: the default is judged
    // later, when its format is asked for.
    runAwaitable(AudioInputs::select(*platform_, "", input));  // an empty uid selects nothing

    // One uid that does not exist, one that differs from the real "mic" in case alone, and one
    // that exists but is a monitor. The caller gets the same message for the three of them.
    for (const std::string uid : {"nonexistent", "MIC", "spk.monitor"}) {
        try {
            runAwaitable(AudioInputs::select(*platform_, uid, input));
            ADD_FAILURE() << uid << " was selected";
        } catch (const CaptureError& error) {
            EXPECT_EQ(error.message(), AudioInputs::kUnavailableMessage) << uid;
        }
    }

    // The input itself throws InputSourceError with a reason, while AudioInputs::format() below
    // turns the same condition into a CaptureError with the message meant for the user.
    try {
        runAwaitable(input.outputFormat());
        ADD_FAILURE() << "the speaker's monitor was taken as the microphone";
    } catch (const InputSourceError& error) {
        EXPECT_EQ(error.reason(), InputSourceError::Reason::NotAMicrophone);
    }
    try {
        runAwaitable(AudioInputs::format(input));
        ADD_FAILURE() << "the speaker's monitor was taken as the microphone";
    } catch (const CaptureError& error) {
        EXPECT_EQ(error.message(), AudioInputs::kUnavailableMessage);
    }
}

struct VoiceProcessingCase {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    bool echoCancelLoaded;
    bool wanted;
    // What the input reports once it runs, whether the server's canceller or the input's own does
    // the work.
    bool expectedEnabled;
    std::vector<std::string> expectedSources;  // what is recorded, sorted
};

class VoiceProcessingTest : public PulseAudioPlatformTest, public ::testing::WithParamInterface<VoiceProcessingCase> {};

TEST_P(VoiceProcessingTest, UsesTheServersEchoCancellerElseItsOwn) {
    const auto& param = GetParam();
    AudioServer::Options options;
    if (param.echoCancelLoaded) options.modules = AudioServer::echoCancelModules();
    startServer(options);
    ASSERT_TRUE(runAwaitable(platform_->requestMicrophoneAccess()));
    MicrophoneInput& input = platform_->inputNode();
    // Set before the tap and the start, since it decides which source is recorded.
    input.setVoiceProcessingEnabled(param.wanted);
    Collector collector;
    ASSERT_NO_FATAL_FAILURE(tapMicrophone(input, collector));
    EXPECT_EQ(input.isVoiceProcessingEnabled(), param.expectedEnabled);
    // The microphone's record stream sits on the expected source, and the
    // echo canceller's on the speaker's monitor only when it runs.
    auto recorded = recordedSources();
    // The order in which the server lists the streams does not matter here, so both sides are
    // compared sorted.
    std::sort(recorded.begin(), recorded.end());
    EXPECT_EQ(recorded, param.expectedSources);
    ASSERT_TRUE(collector.waitForFrames(4096));
    input.stop();
}

// With the server's canceller loaded and wanted, one stream on mic_ec is enough. Without it the
// input records the speaker's monitor as well, to know what is playing. When it is not wanted, the
// plain microphone is recorded even though the canceller is there.
INSTANTIATE_TEST_SUITE_P(
    Servers, VoiceProcessingTest,
    ::testing::Values(VoiceProcessingCase{"WithEchoCanceller", true, true, true, {"mic_ec"}},
                      VoiceProcessingCase{"WithoutEchoCanceller", false, true, true, {"mic", "spk.monitor"}},
                      VoiceProcessingCase{"NotWanted", true, false, false, {"mic"}}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(PulseAudioPlatformTest, MicrophoneThatDisappearsJustStopsDelivering) {
    startServer();
    ASSERT_TRUE(runAwaitable(platform_->requestMicrophoneAccess()));
    MicrophoneInput& input = platform_->inputNode();
    Collector collector;
    ASSERT_NO_FATAL_FAILURE(tapMicrophone(input, collector));
    // Proves that audio was flowing before the source goes, or the silence checked at the end
    // would mean nothing.
    ASSERT_TRUE(collector.waitForFrames(2048));

    // Given a module's name rather than an index, pactl unloads every instance of it, and the
    // microphone goes with them.
    server_->pactl({"unload-module", "module-remap-source"});
    // Wait until the server no longer lists the source; what it had sent by then has arrived
    // within the few buffers the window below allows for.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The tabs on both sides match the whole name column, so a longer name such as mic_ec would
    // not keep the loop going.
    while (server_->pactl({"list", "short", "sources"}).find("\tmic\t") != std::string::npos) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the server still lists the source";
    }
    const std::size_t framesAfterRemoval = collector.frames();
    // A window in which no audio may arrive.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(collector.frames(), framesAfterRemoval);
    input.stop();
    input.removeTap();
}

class SystemAudioTest : public PulseAudioPlatformTest {
protected:
    // Opens and starts a mono stream on the first display, with its audio going to the collector
    // and its stop reports to the members below. The collector is held by reference and must
    // outlive the stream. Returns null when there is no display.
    std::unique_ptr<SystemAudioStream> openStream(double rate, Collector& collector,
                                                  media::CommonFormat sampleFormat = media::CommonFormat::Float32) {
        auto displays = runAwaitable(platform_->shareableDisplays());
        // EXPECT and an explicit return, because ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_FALSE(displays.empty());
        if (displays.empty()) return nullptr;
        const SystemAudioConfiguration configuration{rate, 1, 0.02, sampleFormat};
        // Runs on another thread than the test's, so both lists are filled under the mutex that
        // waitForStop() waits on.
        auto stream = platform_->makeSystemAudioStream(displays.front(), configuration, [this](const std::string& description) {
            std::lock_guard lock(mutex_);
            stopDescriptions_.push_back(description);
            stopThreads_.push_back(std::this_thread::get_id());
            changed_.notify_all();
        });
        queueThread_ = std::this_thread::get_id();
        // A queue with a thread of its own: each delivery shows by its thread
        // that it ran there.
        queue_ = runtime::makeThreadQueue("brisvale.system-audio");
        std::promise<std::thread::id> queueThread;
        // Asks the queue for its own thread: get() blocks until the posted task has run there, so
        // queueThread_ is known before the first delivery.
        queue_->post([&queueThread] { queueThread.set_value(std::this_thread::get_id()); });
        queueThread_ = queueThread.get_future().get();
        stream->addAudioOutput(queue_, [&collector, rate, sampleFormat](const media::SampleBuffer& buffer) {
            EXPECT_EQ(buffer.format, (media::AudioFormat{rate, 1, sampleFormat, true}));
            const std::size_t width = media::sampleWidth(sampleFormat);
            // The data is counted in bytes: 480 bytes of 16-bit samples, 2 bytes each, give 240
            // samples. Decoding both formats to float lets the tests use one loudness check.
            std::vector<float> samples(buffer.data.size() / width);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<float>(media::decodeSample(buffer.data.data() + i * width, sampleFormat));
            }
            // Taken before the move, after which samples may be empty.
            const auto count = static_cast<std::uint32_t>(samples.size());
            collector.add({std::move(samples)}, count);
        });
        // Comes last, when the stop handler and the audio output are both in place.
        runAwaitable(stream->startCapture());
        return stream;
    }
    bool waitForStop(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [this] { return !stopDescriptions_.empty(); });
    }

    std::shared_ptr<runtime::Queue> queue_;
    std::thread::id queueThread_;
    // Guards the two stop lists. Tests that read them take it too.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> stopDescriptions_;
    std::vector<std::thread::id> stopThreads_;
};

TEST_F(SystemAudioTest, CapturesTheDefaultSinksMonitorAtTheConfiguredRateOnTheQueue) {
    startServer({.modules = {"module-null-sink sink_name=other sink_properties=device.description=Other"}});
    const auto displays = runAwaitable(platform_->shareableDisplays());
    ASSERT_EQ(displays.size(), 3u);
    // The default sink comes first even with another one loaded, and openStream() relies on that
    // by taking the front display.
    EXPECT_EQ(displays[0].sinkName, "spk");
    EXPECT_EQ(displays[0].monitorSourceName, "spk.monitor");

    const std::pair<double, media::CommonFormat> formats[] = {
        {24000.0, media::CommonFormat::Float32}, {16000.0, media::CommonFormat::Float32},
        {24000.0, media::CommonFormat::Int16}, {16000.0, media::CommonFormat::Int16}};
    for (const auto& [rate, sampleFormat] : formats) {
        SCOPED_TRACE(std::to_string(rate) + (sampleFormat == media::CommonFormat::Int16 ? " Hz, 16-bit" : " Hz, float"));
        Collector collector;
        // Declared after the collector, so in each round the stream is destroyed before the
        // collector its output writes to.
        auto stream = openStream(rate, collector, sampleFormat);
        ASSERT_TRUE(stream);
        server_->playOnSpeaker(server_->makeSine("tone.wav", 1.0, 440, 0.5));
        // As many frames as the rate, so one second of audio in each round.
        ASSERT_TRUE(collector.waitForFrames(static_cast<std::size_t>(rate)));
        runAwaitable(stream->stopCapture());
        const std::size_t framesAtStop = collector.frames();

        for (const auto& thread : collector.threads()) EXPECT_EQ(thread, queueThread_);
        // A tenth of a second, 2400 samples at 24 kHz and 1600 at 16 kHz, holds 44 whole periods
        // of the 440 Hz tone.
        EXPECT_NEAR(loudestRms(collector.channel(0), static_cast<std::size_t>(rate / 10)), 0.5 / std::sqrt(2.0), 0.01);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(collector.frames(), framesAtStop) << "audio arrived after stopCapture()";
        std::lock_guard lock(mutex_);
        // The list is not cleared between rounds, so a report that came late from an earlier one
        // would show here as well.
        EXPECT_TRUE(stopDescriptions_.empty()) << "a stop the caller asked for was reported as a failure";
    }
}

TEST_F(SystemAudioTest, NoSinkMeansNoDisplay) {
    startServer();
    // Unloading by name removes every null sink the server has.
    server_->pactl({"unload-module", "module-null-sink"});
    EXPECT_TRUE(runAwaitable(platform_->shareableDisplays()).empty());
}

TEST_F(SystemAudioTest, SinkThatGoesAwayStopsTheStreamWithTheLibrarysDescriptionOnTheQueue) {
    startServer();
    Collector collector;
    auto stream = openStream(24000, collector);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(collector.waitForFrames(2400));
    server_->pactl({"unload-module", "module-null-sink"});
    ASSERT_TRUE(waitForStop());
    // Leaves time for a second report: the list compared below must hold exactly one. The lock is
    // taken after the sleep, since the stop handler needs the same mutex.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(stopDescriptions_, std::vector<std::string>{"Entity killed"});
    EXPECT_EQ(stopThreads_.front(), queueThread_);
}

TEST_F(SystemAudioTest, ServerThatStopsStopsTheStream) {
    startServer();
    Collector collector;
    auto stream = openStream(16000, collector);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(collector.waitForFrames(1600));
    server_->run({std::string(BRISVALE_SOURCE_DIR) + "/scripts/audio-server.sh", "stop", server_->directory()});
    ASSERT_TRUE(waitForStop());
    std::lock_guard lock(mutex_);
    // Another text than when the sink alone goes away: here the connection itself was lost, not
    // just the stream.
    EXPECT_EQ(stopDescriptions_, std::vector<std::string>{"Connection terminated"});
}

// Environment variables set for the lifetime of the object, then as they were.
class ScopedEnvironment {
public:
    // Copies the old value before setenv(), which may invalidate the pointer from getenv(). Each
    // name may appear once: values are restored in the order saved, so a repeated name would end
    // with the first override instead of the original.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> entries) {
        for (const auto& [name, value] : entries) {
            const char* before = std::getenv(name.c_str());
            saved_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            // A variable that was unset is removed again rather than left empty, which a reader
            // could tell apart.
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    // A copy would restore the variables a second time, possibly in the middle of another object's
    // lifetime.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// An event loop served by one worker thread.
class OneWorkerLoop {
public:
    // The worker runs the context as soon as it exists, so worker_ is declared last: the context
    // and its work guard are complete by then.
    OneWorkerLoop() : worker_([this] { context_.run(); }) {}
    ~OneWorkerLoop() {
        // stop() makes run() return without waiting for work still pending, and the join must
        // follow before the context is destroyed.
        keepServing_.reset();
        context_.stop();
        worker_.join();
    }
    asio::io_context& context() { return context_; }

private:
    asio::io_context context_;
    // Without it run() would return at once when nothing has been posted yet, and the worker would
    // be gone.
    asio::executor_work_guard<asio::io_context::executor_type> keepServing_ = asio::make_work_guard(context_);
    std::thread worker_;
};

// A coroutine function: the microphone's start, then a note on the loop that it ended.
runtime::Async<> startThenNote(MicrophoneInput& input, std::atomic<bool>& ended, std::promise<std::string>& failure) {
    std::string description;
    try {
        co_await input.start();
    } catch (const PlatformError& error) {
        description = error.what();
    }
    // Set before the promise, so whoever wakes on the promise already sees it true.
    ended = true;
    failure.set_value(description);
}

// The capture start waits for a server that takes the connection and never
// answers: the loop's only worker serves other work meanwhile, and the start
// still ends within the bound of a request.
TEST(PulseMicrophoneStart, ASilentServerLeavesAOneWorkerLoopServingOtherWork) {
    // The process id keeps test processes that run side by side out of each other's folder.
    const std::string folder = std::filesystem::temp_directory_path() / ("brisvale-slow-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string socket = folder + "/native";
    testing::HandshakeOnlyServer server(socket);
    // Set before the threads of either loop start and restored after they are gone, as changing
    // the environment while other threads read it is not thread-safe.
    const ScopedEnvironment environment({{"PULSE_SERVER", "unix:" + socket}, {"XDG_RUNTIME_DIR", folder}});

    std::atomic<bool> startEnded{false};
    std::promise<std::string> startFailure;
    std::promise<bool> otherWork;  // whether the start was still waiting when the other work ran
    // Declared after the flag and the promises, so its destructor joins the worker before they are
    // destroyed.
    OneWorkerLoop loop;
    runtime::EventLoop platformLoop;
    auto platform = pulse::makePulseAudioPlatform(platformLoop);
    ASSERT_TRUE(runAwaitable(platform->requestMicrophoneAccess()));  // the handshake is answered
    MicrophoneInput& input = platform->inputNode();

    asio::co_spawn(loop.context(), startThenNote(input, startEnded, startFailure), asio::detached);
    // Queued behind the start on the same single worker. If the start suspends, this runs while
    // startEnded is still false and yields true. If it blocked the worker, this would run after
    // the end and yield false, or not within the 20 s.
    asio::post(loop.context(), [&] { otherWork.set_value(!startEnded); });
    auto served = otherWork.get_future();
    ASSERT_EQ(served.wait_for(20s), std::future_status::ready) << "the start holds the loop's only worker";
    EXPECT_TRUE(served.get()) << "the other work ran only after the start had ended";

    auto failure = startFailure.get_future();
    ASSERT_EQ(failure.wait_for(60s), std::future_status::ready) << "the start did not end";
    EXPECT_EQ(failure.get(), "Timeout");
    // The platform goes before the folder that holds the socket it is connected to.
    platform.reset();
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace brisvale::capture
