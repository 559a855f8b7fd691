// The capture session against the fake audio platform, on the virtual clock.
#include "capture/AudioInputs.h"
#include "capture/CaptureSession.h"
#include "consumers/SpeechPermission.h"
#include "protocol/CaptureError.h"
#include "protocol/Events.h"
#include "runtime/VirtualScheduler.h"
#include "support/EventRecorder.h"
#include "support/FakeAudioPlatform.h"
#include "support/FakeSpeechService.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <exception>

namespace brisvale::capture {
namespace {

using media::AudioFormat;
using media::CommonFormat;
using testing::FakeAudioPlatform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// A consumer that records what reaches it; it writes its steps into the test's log.
class FakeConsumer final : public media::AudioConsumer {
public:
    // The log is a shared pointer because the fixture writes its own "consumer.create" entries
    // into the same vector. Creation, start and stop therefore land in one sequence that a test
    // can compare as a whole. The failure handler is only stored here; it runs when a test calls
    // fail().
    FakeConsumer(media::FailureHandler failed, std::optional<std::string> startError,
                 std::shared_ptr<std::vector<std::string>> log)
        : failed_(std::move(failed)), startError_(std::move(startError)), log_(std::move(log)) {}

    const std::string& engineName() const override { return name_; }
    // The step is noted before the scripted error is thrown, so a start that fails still leaves
    // "consumer.start" in the log. Because this is a coroutine, the error travels through the
    // returned operation to whoever awaits it.
    runtime::Async<> start() override {
        note("consumer.start");
        if (startError_) throw PlatformError(*startError_);
        co_return;
    }
    // Keeps the pointer it was given and makes no copy. A test can therefore compare addresses and
    // see whether the session passed on the platform's buffer or one of its own.
    void append(std::shared_ptr<const media::PcmBuffer> buffer) override {
        std::lock_guard lock(mutex_);
        pcm_.push_back(std::move(buffer));
    }
    void append(const media::SampleBuffer& buffer) override {
        std::lock_guard lock(mutex_);
        samples_.push_back(buffer);
    }
    runtime::Async<> stop() override {
        note("consumer.stop");
        co_return;
    }
    // Calls the handler the session passed to makeConsumer, on the calling thread. What the
    // session does in response may be queued work, so tests call settle() before they look at the
    // result.
    void fail(const std::string& message) { failed_(message); }

    // Returns a copy of the list made under the lock, so the caller can walk it without holding
    // the mutex while append() may still add to the original.
    std::vector<std::shared_ptr<const media::PcmBuffer>> pcm() const {
        std::lock_guard lock(mutex_);
        return pcm_;
    }
    std::vector<media::SampleBuffer> samples() const {
        std::lock_guard lock(mutex_);
        return samples_;
    }

private:
    void note(const std::string& step) {
        std::lock_guard lock(mutex_);
        log_->push_back(step);
    }
    const std::string name_ = "pcm-stream";
    media::FailureHandler failed_;
    std::optional<std::string> startError_;
    std::shared_ptr<std::vector<std::string>> log_;
    // Mutable so that the const readers pcm() and samples() can lock it as well as the writers.
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<const media::PcmBuffer>> pcm_;
    std::vector<media::SampleBuffer> samples_;
};

// Only the on-device path awaits the speech permission; with cloud set, the operation completes
// without touching the speech service. The pointer is taken by value so that the coroutine frame
// holds its own reference while it is suspended. A denial surfaces as the operation's exception,
// which the SpeechPermission case expects before the platform has been called at all.
runtime::Async<> prepareConsumer(std::shared_ptr<consumers::SpeechService> speech, bool cloud) {
    if (!cloud) co_await consumers::requireSpeechPermission(std::move(speech));
}

// The defaults describe a cloud start on the microphone with no chosen device. An empty device
// means no "selectDevice" call for source "me", and for source "them" it means the system audio
// stream. Tests name just the fields they change.
struct StartArguments {
    std::string source = "me";
    bool cloud = true;
    std::string device;
};

class CaptureSessionTest : public ::testing::Test {
protected:
    // Called by each test rather than from SetUp, because the platform's script must be complete
    // when the platform is built. The error members laneError_ and consumerStartError_ are read
    // later, when the session asks for a consumer, so they only need to be set before start().
    void makeSession(FakeAudioPlatform::Script script = {}) {
        platform_ = std::make_shared<FakeAudioPlatform>(std::move(script));
        CaptureSession::Dependencies dependencies;
        dependencies.platform = platform_;
        // As the host prepares dictation: the speech permission first.
        dependencies.prepareConsumer = [speech = speech_](bool cloud) { return prepareConsumer(speech, cloud); };
        dependencies.makeConsumer = [this](bool cloud, const std::string& language, const std::string& speaker,
                                           const std::vector<std::string>&, media::FailureHandler failed)
            -> std::shared_ptr<media::AudioConsumer> {
            // Logged before the scripted error below, so a refused creation is still recorded.
            // "pcm" marks the cloud consumer and "lane" the on-device one; a default start gives
            // "consumer.create pcm en-US me".
            consumerLog_->push_back("consumer.create " + std::string(cloud ? "pcm " : "lane ") + language + " " + speaker);
            // Applies to the on-device consumer only: a cloud start ignores laneError_. When it
            // throws, consumer_ keeps its earlier value, which is null in a fresh fixture.
            if (laneError_ && !cloud) throw CaptureError(*laneError_);
            // The fixture keeps a reference of its own, so a test can still read the received
            // audio, or fire the failure handler, after the session has stopped.
            consumer_ = std::make_shared<FakeConsumer>(std::move(failed), consumerStartError_, consumerLog_);
            return consumer_;
        };
        dependencies.scheduler = &clock_;
        // Records the status where the real dependency would end the process. The vector also
        // shows how often an exit was asked for, so comparing it with {1} proves one exit with
        // status 1, and an empty vector proves none.
        dependencies.exitProcess = [this](int status) { exitStatuses_.push_back(status); };
        session_ = CaptureSession::make(std::move(dependencies));
    }

    // Runs an operation of the session on this thread, moving the virtual clock
    // while it waits; rethrows its failure.
    void run(runtime::Async<> operation) {
        bool finished = false;
        std::exception_ptr failure;
        clock_.spawn(std::move(operation), [&](std::exception_ptr error) {
            finished = true;
            failure = error;
        });
        // Due work is run first and the clock moves only if the operation is still waiting, so one
        // that never waits costs no virtual time. A wait of 25 ms is over after the third advance
        // of 10 ms. The limit of 1000 steps gives up after 10 virtual seconds, so a hang becomes a
        // test failure instead of an endless loop.
        for (int step = 0; step < 1000 && !finished; ++step) {
            clock_.runUntilIdle();
            if (!finished) clock_.advance(10ms);
        }
        if (!finished) {
            // The failure is recorded as well as thrown because start() catches every
            // std::exception and turns it into a message. Without this line a hung start would
            // look like an ordinary start error.
            ADD_FAILURE() << "the operation did not finish";
            throw std::runtime_error("did not finish");
        }
        if (failure) std::rethrow_exception(failure);
    }
    // Start's error message, or none when it succeeded.
    std::optional<std::string> start(const StartArguments& arguments = {}) {
        try {
            run(session_->start("en-US", arguments.source, {}, arguments.cloud, arguments.device));
            return std::nullopt;
        } catch (const std::exception& error) {
            // Only the text survives, not the exception's type. Tests therefore compare messages,
            // and std::nullopt stands for success.
            return std::string(error.what());
        }
    }
    void stop() { run(session_->stop()); }
    // Lets work begun elsewhere (the failure handler's stop, queued audio) run.
    void settle() {
        // Twenty rounds of 1 ms let chains of queued work and short waits finish, 20 ms of virtual
        // time in all. Unlike run(), nothing here checks for completion, so work that waits longer
        // than that is still pending afterwards.
        for (int step = 0; step < 20; ++step) {
            clock_.runUntilIdle();
            clock_.advance(1ms);
        }
    }
    std::vector<std::string> eventTypes() const {
        std::vector<std::string> types;
        for (const auto& event : events_.events()) types.push_back(event["type"]);
        return types;
    }

    testing::EventRecorder events_;
    // Declared before speech_ and session_ on purpose. The speech service takes the clock by
    // reference in its initialiser, and the session receives its address. Members are destroyed in
    // reverse order, so the fixture lets go of both before the clock is gone.
    runtime::VirtualScheduler clock_;
    std::shared_ptr<testing::FakeSpeechService> speech_ = std::make_shared<testing::FakeSpeechService>(clock_);
    std::shared_ptr<FakeAudioPlatform> platform_;
    std::shared_ptr<CaptureSession> session_;
    std::shared_ptr<std::vector<std::string>> consumerLog_ = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<FakeConsumer> consumer_;
    std::optional<std::string> laneError_;
    std::optional<std::string> consumerStartError_;
    std::vector<int> exitStatuses_;
};

// The two channels are made easy to tell apart: the first is a ramp (0, 0.001, 0.002 and so on),
// the second a constant -1. Any mixing or swapping of channels then shows in both the samples and
// the measured level.
std::shared_ptr<media::PcmBuffer> twoChannelBuffer(std::uint32_t frames) {
    auto buffer = media::PcmBuffer::make({48000, 2, CommonFormat::Float32, false}, frames);
    // The argument to make() and the valid length are separate: a test can later set the length to
    // 0 and get a buffer with storage but no audio.
    buffer->setFrameLength(frames);
    for (std::uint32_t i = 0; i < frames; ++i) {
        buffer->floatChannelData(0)[i] = 0.001f * static_cast<float>(i);
        buffer->floatChannelData(1)[i] = -1.0f;
    }
    return buffer;
}

TEST_F(CaptureSessionTest, MicrophoneStartTakesItsStepsInOrderAndAnnouncesReady) {
    // Source "them" together with a device still takes the microphone path: the source names the
    // speaker, and the non-empty device decides the input. The device is chosen by its identifier
    // "usb", not by its display name "USB Mic".
    makeSession({.devices = {{1, "mic", "Virtual Mic"}, {2, "usb", "USB Mic"}},
                 .inputFormat = AudioFormat{44100, 2, CommonFormat::Float32, false}});
    ASSERT_EQ(start({.source = "them", .cloud = true, .device = "usb"}), std::nullopt);

    // The order matters. Voice processing is switched on and the device selected before the format
    // is read, and the tap is installed before the engine is prepared and started.
    EXPECT_THAT(platform_->calls(), ElementsAre("requestMicrophoneAccess", "setVoiceProcessingEnabled", "selectDevice usb",
                                                "outputFormat", "installTap 1024", "prepare", "start"));
    EXPECT_THAT(*consumerLog_, ElementsAre("consumer.create pcm en-US them", "consumer.start"));
    const auto ready = events_.eventsOfType("ready");
    ASSERT_EQ(ready.size(), 1u);
    // The whole object is compared, so an extra or missing field fails the test. The input has two
    // channels while recognition gets one, and cloud = true is reported as onDevice false. A
    // system audio start announces fewer fields.
    EXPECT_EQ(ready[0], (nlohmann::json{{"type", "ready"},
                                        {"speaker", "them"},
                                        {"language", "en-US"},
                                        {"onDevice", false},
                                        {"voiceProcessing", true},
                                        {"inputChannels", 2},
                                        {"recognitionChannels", 1},
                                        {"engine", "pcm-stream"}}));
}

TEST_F(CaptureSessionTest, TapHandsOnlyTheFirstChannelAsMonoFloatToMeterAndConsumer) {
    makeSession({.inputFormat = AudioFormat{48000, 2, CommonFormat::Float32, false}});
    ASSERT_EQ(start(), std::nullopt);

    auto delivered = twoChannelBuffer(1024);
    ASSERT_TRUE(platform_->deliverToTap(*delivered));
    // Has room for 16 frames but a valid length of 0. The platform call still returns true, so
    // that result says only that the tap was reached, not that the consumer received anything.
    auto empty = twoChannelBuffer(16);
    empty->setFrameLength(0);
    ASSERT_TRUE(platform_->deliverToTap(*empty));  // nothing to copy: dropped

    const auto received = consumer_->pcm();
    ASSERT_EQ(received.size(), 1u);
    // The sample rate is kept and only the channel count changes, from 2 to 1; no resampling takes
    // place on the way to the consumer.
    EXPECT_EQ(received[0]->format(), (AudioFormat{48000, 1, CommonFormat::Float32, false}));
    ASSERT_EQ(received[0]->frameLength(), 1024u);
    EXPECT_EQ(std::vector<float>(received[0]->floatChannelData(0), received[0]->floatChannelData(0) + 1024),
              std::vector<float>(delivered->floatChannelData(0), delivered->floatChannelData(0) + 1024));
    // The consumer must get a buffer of its own, not the one the platform delivered.
    EXPECT_NE(received[0].get(), delivered.get());

    // The meter saw it too: a tick reports the first channel's level.
    clock_.advance(SourceMeter::kTickPeriod);
    double loudest = 0;
    // The largest level is taken because more than one reading may have been sent, among them
    // silent ones from before the audio.
    for (const auto& event : events_.eventsOfType("source")) loudest = std::max(loudest, event["level"].get<double>());
    // The root mean square of the ramp: the mean of i squared for i from 0 to 1023 is 1023 * 2047
    // / 6 = 349013.5, times 0.001 squared is 0.349, and its root is about 0.5907. With the second
    // channel of -1 mixed into the mean, the result would be about 0.82.
    EXPECT_NEAR(loudest, 0.5907, 0.001);
}

TEST_F(CaptureSessionTest, AudioTheInputHandsOnAsItStopsReachesTheConsumerButNoReading) {
    // The input went away long ago; its stop still hands on what it held, and
    // takes a while to (it waits for its queue), long enough for meter ticks.
    const auto held = twoChannelBuffer(1024);
    // Runs while the session is stopping its input. Moving the clock by two tick periods inside
    // the hook gives a meter that is still ticking the chance to send a reading after the late
    // audio arrived, which is the case under test.
    makeSession({.atInputStop = [this, held] {
        platform_->deliverToTap(*held);
        clock_.advance(2 * SourceMeter::kTickPeriod);
    }});
    ASSERT_EQ(start(), std::nullopt);
    // Two seconds without any audio, so that the readings sent before the stop already describe an
    // input that delivers nothing.
    clock_.advance(2s);
    stop();

    EXPECT_EQ(consumer_->pcm().size(), 1u);
    std::vector<nlohmann::json> readings;
    for (const auto& event : events_.eventsOfType("source")) {
        // Stopping sends a final event for both meters, so the other speaker's event is left out;
        // otherwise it would be the last one in the list.
        if (event["speaker"] == "me") readings.push_back(event);
    }
    ASSERT_GE(readings.size(), 2u);
    EXPECT_EQ(readings.back(), protocol::events::finalSource("me"));
    // The last entry is the final event, so the one before it is the last ordinary reading. It
    // must still say not ready, although the held audio came through the tap by then.
    EXPECT_EQ(readings[readings.size() - 2]["ready"], false) << "a reading took the held audio for a running input";
}

// One way for start to fail, with the traces it should leave. Designated initialisers must follow
// the declaration order, so moving a field here breaks the table below. The name becomes part of
// the test's name and must be unique and alphanumeric. An empty expectedStopCalls means stop() has
// nothing left to undo on the platform.
struct StartFailureCase {
    const char* name;
    FakeAudioPlatform::Script script;
    StartArguments arguments;
    std::optional<std::string> laneError;
    std::optional<std::string> consumerStartError;
    bool denySpeech = false;
    std::string expectedMessage;
    std::vector<std::string> expectedPlatformCalls;  // during start
    std::vector<std::string> expectedStopCalls;      // what stop() then does on the platform
    // True as soon as the consumer's start was attempted, even if that start itself threw, as in
    // ConsumerCannotStart. It stays false when the consumer could not be created or was never
    // reached.
    bool consumerStopped = false;
};

class CaptureSessionStartFailureTest : public CaptureSessionTest,
                                       public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(CaptureSessionStartFailureTest, FailsWithItsMessageAndStopCleansUpWhatWasDone) {
    const auto& param = GetParam();
    laneError_ = param.laneError;
    consumerStartError_ = param.consumerStartError;
    if (param.denySpeech) speech_->setAuthorizationAnswer(consumers::AuthorizationStatus::Denied);
    makeSession(param.script);

    EXPECT_EQ(start(param.arguments), param.expectedMessage);
    EXPECT_THAT(platform_->calls(), ElementsAreArray(param.expectedPlatformCalls));
    EXPECT_TRUE(events_.eventsOfType("ready").empty());

    // The number of calls so far separates what start did from what stop does. In
    // EngineCannotStart the first six calls belong to start, and the remainder is "stop",
    // "removeTap".
    const std::size_t callsBeforeStop = platform_->calls().size();
    // A failure of the stop would be rethrown here and fail the test. CaptureCannotStart also
    // scripts an error for stopCapture, so it shows that stop() completes regardless and still
    // releases the stream.
    stop();
    // Fetched once so that both iterators in the slice below come from the same vector.
    const auto calls = platform_->calls();
    EXPECT_THAT(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(callsBeforeStop), calls.end()),
                ElementsAreArray(param.expectedStopCalls));
    EXPECT_FALSE(platform_->tapInstalled());
    const bool consumerStopped = std::find(consumerLog_->begin(), consumerLog_->end(), "consumer.stop") != consumerLog_->end();
    EXPECT_EQ(consumerStopped, param.consumerStopped);
    // Both meters' final events, then "stopped", once.
    auto types = eventTypes();
    // Must be an ASSERT: with fewer than three events, end() - 3 below would point before the
    // beginning. Only the tail is compared, since other events may have come earlier.
    ASSERT_GE(types.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(types.end() - 3, types.end()), ElementsAre("source", "source", "stopped"));
    EXPECT_EQ(std::count(types.begin(), types.end(), "stopped"), 1);
}

// The full sequence of a microphone start without a chosen device, hence no "selectDevice" between
// voice processing and the format.
const std::vector<std::string> kMicrophoneStart{"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat",
                                                "installTap 1024", "prepare", "start"};

// Takes an optional so that std::nullopt can stand for an input that reports no format. The cases
// built with it show what the session refuses: no format, integer samples, interleaved stereo and
// a rate of 0. All of them are refused before a consumer is created or a tap installed.
FakeAudioPlatform::Script withFormat(std::optional<AudioFormat> format) {
    FakeAudioPlatform::Script script;
    script.inputFormat = format;
    return script;
}

// Each expected call list ends at the step that failed, so it shows how far the start got. An
// input error is worded by its reason: NotAMicrophone gives the unavailable message, while any
// other failure to select gives the could-not-open message. System audio is requested at 24000 Hz
// for the cloud and 16000 Hz on the device. If the output cannot be registered, start releases the
// stream itself; once capture was attempted, stop() does it.
INSTANTIATE_TEST_SUITE_P(
    Steps, CaptureSessionStartFailureTest,
    ::testing::Values(
        StartFailureCase{.name = "SpeechPermission",
                         .arguments = {.cloud = false},
                         .denySpeech = true,
                         .expectedMessage = consumers::kSpeechPermissionMessage},
        StartFailureCase{.name = "MicrophonePermission",
                         .script = {.microphoneAccess = false},
                         .expectedMessage = CaptureSession::kMicrophonePermissionMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess"}},
        StartFailureCase{.name = "ServerUnreachable",
                         .script = {.microphoneAccessError = "Connection refused"},
                         .expectedMessage = CaptureSession::noAudioServerMessage("Connection refused"),
                         .expectedPlatformCalls = {"requestMicrophoneAccess"}},
        StartFailureCase{.name = "UnknownDevice",
                         .arguments = {.device = "Mic"},  // differs from "mic" only in case
                         .expectedMessage = AudioInputs::kUnavailableMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled"}},
        StartFailureCase{.name = "DeviceCannotBeOpened",
                         .script = {.selectError = {{"Access denied"}}},
                         .arguments = {.device = "mic"},
                         .expectedMessage = AudioInputs::kCouldNotOpenMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled",
                                                   "selectDevice mic"}},
        StartFailureCase{.name = "DeviceGoneWhenSelected",
                         .script = {.selectError = {{"No such entity", InputSourceError::Reason::DeviceGone}}},
                         .arguments = {.device = "mic"},
                         .expectedMessage = AudioInputs::kCouldNotOpenMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled",
                                                   "selectDevice mic"}},
        StartFailureCase{.name = "DeviceIsNoMicrophone",
                         .script = {.selectError = {{"No such entity", InputSourceError::Reason::NotAMicrophone}}},
                         .arguments = {.device = "mic"},
                         .expectedMessage = AudioInputs::kUnavailableMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled",
                                                   "selectDevice mic"}},
        StartFailureCase{.name = "NoMicrophone",
                         .script = {.formatError = {{"No such entity", InputSourceError::Reason::NotAMicrophone}}},
                         .expectedMessage = AudioInputs::kUnavailableMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "FormatNotReadable",
                         .script = {.formatError = {{"Connection terminated"}}},
                         .expectedMessage = CaptureSession::noAudioServerMessage("Connection terminated"),
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "NoFormat",
                         .script = withFormat(std::nullopt),
                         .expectedMessage = CaptureSession::kUnsupportedFormatMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "IntegerFormat",
                         .script = withFormat(AudioFormat{48000, 1, CommonFormat::Int16, true}),
                         .expectedMessage = CaptureSession::kUnsupportedFormatMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "InterleavedStereo",
                         .script = withFormat(AudioFormat{48000, 2, CommonFormat::Float32, true}),
                         .expectedMessage = CaptureSession::kUnsupportedFormatMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "ZeroRate",
                         .script = withFormat(AudioFormat{0, 1, CommonFormat::Float32, false}),
                         .expectedMessage = CaptureSession::kUnsupportedFormatMessage,
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "LaneCannotBeCreated",
                         .arguments = {.cloud = false},
                         .laneError = "No recogniser for en-US.",
                         .expectedMessage = "No recogniser for en-US.",
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"}},
        StartFailureCase{.name = "ConsumerCannotStart",
                         .consumerStartError = "consumer broke",
                         .expectedMessage = "consumer broke",
                         .expectedPlatformCalls = {"requestMicrophoneAccess", "setVoiceProcessingEnabled", "outputFormat"},
                         .consumerStopped = true},
        StartFailureCase{.name = "EngineCannotStart",
                         .script = {.engineStartError = "Timeout"},
                         .expectedMessage = "Timeout",
                         .expectedPlatformCalls = kMicrophoneStart,
                         .expectedStopCalls = {"stop", "removeTap"},
                         .consumerStopped = true},
        StartFailureCase{.name = "SystemAudioServerUnreachable",
                         .script = {.displaysError = "Connection refused"},
                         .arguments = {.source = "them"},
                         .expectedMessage = CaptureSession::noAudioServerMessage("Connection refused"),
                         .expectedPlatformCalls = {"shareableDisplays"}},
        StartFailureCase{.name = "NoDisplay",
                         .script = {.displays = {}},
                         .arguments = {.source = "them"},
                         .expectedMessage = CaptureSession::kNoDisplayMessage,
                         .expectedPlatformCalls = {"shareableDisplays"}},
        StartFailureCase{.name = "NoStream",
                         .script = {.noStream = true},
                         .arguments = {.source = "them"},
                         .expectedMessage = "The system audio stream could not be created.",
                         .expectedPlatformCalls = {"shareableDisplays", "makeSystemAudioStream spk.monitor 24000 1 int16"}},
        StartFailureCase{.name = "OutputCannotBeRegistered",
                         .script = {.addOutputError = "Invalid argument"},
                         .arguments = {.source = "them"},
                         .expectedMessage = "Invalid argument",
                         .expectedPlatformCalls = {"shareableDisplays", "makeSystemAudioStream spk.monitor 24000 1 int16",
                                                   "addAudioOutput brisvale.system-audio", "releaseStream"}},
        StartFailureCase{.name = "CaptureCannotStart",
                         .script = {.startCaptureError = "Entity killed", .stopCaptureError = "Bad state"},
                         .arguments = {.source = "them", .cloud = false},
                         .expectedMessage = "Entity killed",
                         .expectedPlatformCalls = {"shareableDisplays", "makeSystemAudioStream spk.monitor 16000 1 int16",
                                                   "addAudioOutput brisvale.system-audio", "startCapture"},
                         .expectedStopCalls = {"stopCapture", "releaseStream"},
                         .consumerStopped = true}),
    [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(CaptureSessionTest, ConsumerFailureReportsItThenStopsAndExitsWithOne) {
    makeSession();
    ASSERT_EQ(start(), std::nullopt);
    // Drops "ready" and any readings of the successful start, so the exact comparison below covers
    // only what the failure causes.
    events_.clear();

    consumer_->fail("Could not convert captured audio for cloud transcription. Stop and restart the capture.");
    settle();
    // The error comes first, then the final events of both meters, then "stopped". A reader of the
    // events thus learns the reason before the end.
    EXPECT_THAT(eventTypes(), ElementsAre("error", "source", "source", "stopped"));
    EXPECT_EQ(events_.events()[0]["message"],
              "Could not convert captured audio for cloud transcription. Stop and restart the capture.");
    EXPECT_EQ(exitStatuses_, std::vector<int>{1});
    EXPECT_FALSE(platform_->tapInstalled());
    EXPECT_FALSE(platform_->engineRunning());
}

TEST_F(CaptureSessionTest, MicrophoneOverrunReportsDroppedAudioThenStopsAndExitsWithOne) {
    makeSession();
    ASSERT_EQ(start(), std::nullopt);
    events_.clear();

    // Here the failure begins in the platform's input rather than in the consumer, yet it must end
    // in the same sequence of events and the same exit status.
    ASSERT_TRUE(platform_->reportOverrun());
    settle();
    EXPECT_THAT(eventTypes(), ElementsAre("error", "source", "source", "stopped"));
    EXPECT_EQ(events_.events()[0]["message"], CaptureSession::kHostStoppedReadingMessage);
    EXPECT_EQ(exitStatuses_, std::vector<int>{1});
    EXPECT_FALSE(platform_->tapInstalled());
}

TEST_F(CaptureSessionTest, FailedStartReportsItsMessageThenStopsAndExitsWithOne) {
    makeSession({.engineStartError = "Timeout"});
    const auto failure = start();
    // An ASSERT because the optional is dereferenced below, which needs a value.
    ASSERT_EQ(failure, "Timeout");
    events_.clear();

    // Start only hands its failure to the caller. Reporting the message, stopping and exiting
    // follow from this separate call.
    session_->failStart(*failure);
    settle();
    EXPECT_THAT(eventTypes(), ElementsAre("error", "source", "source", "stopped"));
    EXPECT_EQ(events_.events()[0]["message"], "Timeout");
    EXPECT_EQ(exitStatuses_, std::vector<int>{1});
    EXPECT_FALSE(platform_->tapInstalled());
}

// Once "stopped" is written, no failure is reported and none exits: the stop
// that wrote it ends the process.
TEST_F(CaptureSessionTest, NoFailureFollowsStopped) {
    makeSession();
    ASSERT_EQ(start(), std::nullopt);
    stop();
    events_.clear();

    // Two routes are tried after the stop: a start failure reported by the caller, and the handler
    // the consumer still holds. Neither may add an event or ask for an exit.
    session_->failStart("too late");
    consumer_->fail("also too late");
    settle();
    EXPECT_TRUE(events_.events().empty());
    EXPECT_TRUE(exitStatuses_.empty());
}

TEST_F(CaptureSessionTest, StopBeforeStartTouchesNoPlatformAndStopTwiceStopsOnce) {
    makeSession();
    stop();
    stop();
    EXPECT_TRUE(platform_->calls().empty());
    // The list covers both calls, so the second stop added nothing. The final event of each meter
    // is sent even though no source was ever started, "me" before "them".
    EXPECT_THAT(eventTypes(), ElementsAre("source", "source", "stopped"));
    const auto sources = events_.eventsOfType("source");
    EXPECT_EQ(sources[0]["speaker"], "me");
    EXPECT_EQ(sources[1]["speaker"], "them");
}

// A stop that overtakes a slow start: whatever the start then meets, granted
// access or a failure, nothing follows "stopped" and nothing is left running.
class StopOvertakesStartTest : public CaptureSessionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(StopOvertakesStartTest, NothingFollowsStoppedAndNothingRuns) {
    FakeAudioPlatform::Script script;
    // Keeps the start suspended at the permission request until the test answers it. For that
    // reason the operation is spawned directly below: run() would wait for it to finish and give
    // up.
    script.holdMicrophoneAccess = true;
    // With the parameter false, a start that went on to the engine after the stop would also meet
    // an error there. In both variants the access itself is granted.
    if (!GetParam()) script.engineStartError = "Connection terminated";
    makeSession(script);
    bool finished = false;
    std::exception_ptr failure;
    clock_.spawn(session_->start("en-US", "me", {}, true, ""), [&](std::exception_ptr error) {
        finished = true;
        failure = error;
    });
    settle();
    // Proves that the start is still waiting for the permission. Without this the stop below would
    // follow a completed start, and the overtaking would not be tested.
    ASSERT_FALSE(finished);
    stop();
    ASSERT_TRUE(platform_->answerMicrophoneAccess(true));
    settle();
    clock_.advance(2s);  // meter ticks, if a meter had been started
    settle();

    EXPECT_TRUE(finished);
    // The overtaken start ends quietly instead of throwing, so its caller has no failure to report
    // after "stopped".
    EXPECT_FALSE(failure);
    EXPECT_EQ(eventTypes().back(), "stopped");
    EXPECT_FALSE(platform_->engineRunning());
}

INSTANTIATE_TEST_SUITE_P(Answers, StopOvertakesStartTest, ::testing::Values(true, false),
                         [](const auto& testInfo) { return testInfo.param ? "Granted" : "EngineFails"; });

TEST_F(CaptureSessionTest, SystemAudioReachesMeterThenConsumerOnItsQueue) {
    makeSession();
    ASSERT_EQ(start({.source = "them"}), std::nullopt);
    const auto ready = events_.eventsOfType("ready");
    ASSERT_EQ(ready.size(), 1u);
    // System audio announces neither voice processing nor channel counts; those fields belong to
    // the microphone's event.
    EXPECT_EQ(ready[0], (nlohmann::json{{"type", "ready"},
                                        {"speaker", "them"},
                                        {"language", "en-US"},
                                        {"onDevice", false},
                                        {"engine", "pcm-stream"}}));

    media::SampleBuffer buffer;
    buffer.format = AudioFormat{24000, 1, CommonFormat::Float32, true};
    // 2400 mono frames at 24000 Hz are a tenth of a second, 9600 bytes of float samples.
    buffer.data.resize(2400 * sizeof(float));
    auto* samples = reinterpret_cast<float*>(buffer.data.data());
    // Alternates between -0.5 and 0.5, so every squared sample is 0.25 and the root mean square is
    // exactly 0.5, the level expected at the end.
    for (int i = 0; i < 2400; ++i) samples[i] = (i % 2) ? 0.5f : -0.5f;
    ASSERT_TRUE(platform_->deliverSample(buffer));
    // Delivery only queues the audio: the consumer must see nothing until the scheduler runs, so
    // it is not called from inside the platform's callback.
    EXPECT_TRUE(consumer_->samples().empty()) << "delivered before the queue ran";
    clock_.runUntilIdle();
    ASSERT_EQ(consumer_->samples().size(), 1u);
    EXPECT_EQ(consumer_->samples()[0].data, buffer.data);

    clock_.advance(SourceMeter::kTickPeriod);
    double loudest = 0;
    for (const auto& event : events_.eventsOfType("source")) {
        // Only the meter of the started source sends readings while the session runs; the other
        // speaker appears only once the session stops.
        EXPECT_EQ(event["speaker"], "them");
        loudest = std::max(loudest, event["level"].get<double>());
    }
    EXPECT_NEAR(loudest, 0.5, 0.001);
}

TEST_F(CaptureSessionTest, StreamStoppedByThePlatformReportsThenStopsAndExitsWithOne) {
    makeSession();
    ASSERT_EQ(start({.source = "them"}), std::nullopt);
    events_.clear();

    ASSERT_TRUE(platform_->stopStreamWithError("Entity killed"));
    settle();
    EXPECT_THAT(eventTypes(), ElementsAre("error", "source", "source", "stopped"));
    // The platform's text is appended to the session's own wording, unlike a consumer failure,
    // whose message is passed on unchanged.
    EXPECT_EQ(events_.events()[0]["message"], "System audio capture stopped: Entity killed");
    EXPECT_EQ(exitStatuses_, std::vector<int>{1});
    // The stream is released even though it ended by itself, so a stop caused by the platform
    // cleans up as a requested one does.
    EXPECT_THAT(platform_->calls(), ::testing::Contains("releaseStream"));
}

TEST_F(CaptureSessionTest, StreamEndingBecauseTheSessionStopsIsNoError) {
    makeSession();
    ASSERT_EQ(start({.source = "them"}), std::nullopt);
    stop();
    // False means that the fake had no stream left to report on, so the late error never gets as
    // far as the session.
    EXPECT_FALSE(platform_->stopStreamWithError("Entity killed"));  // released by the stop
    settle();
    EXPECT_TRUE(events_.eventsOfType("error").empty());
    EXPECT_TRUE(exitStatuses_.empty());
}

}  // namespace
}  // namespace brisvale::capture
