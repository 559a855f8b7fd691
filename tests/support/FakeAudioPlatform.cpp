/*
 * Keeps one State object behind one mutex, shared by the platform, its microphone input and the
 * stream it hands out. Session calls add a line to the call log, then throw the scripted failure
 * or change State; a few plain queries leave no line. The test's side reads the same State: it
 * copies the installed callback under the lock and runs it after the lock is released, so the
 * callback may call back into the platform. A stream takes its queue and handlers out of State
 * when it is destroyed, after which test deliveries to it return false.
 */
#include "support/FakeAudioPlatform.h"

#include "protocol/CaptureError.h"
#include "runtime/Async.h"

namespace brisvale::testing {

using capture::Display;
using capture::InputDevice;
using capture::MicrophoneInput;
using capture::SystemAudioConfiguration;
using capture::SystemAudioStream;

// Input and Stream hold this by shared_ptr, so either may outlive the platform object. There is
// room for one tap and one stream at a time.
struct FakeAudioPlatform::State {
    mutable std::mutex mutex;
    Script script;
    std::vector<std::string> calls;
    bool voiceProcessing = false;
    // Held by shared_ptr so that deliverToTap() can keep the block alive while removeTap() drops
    // it on another thread.
    std::shared_ptr<MicrophoneInput::TapBlock> tap;
    std::function<void()> overrun;
    bool engineRunning = false;
    // The completion of a microphone access request that is being held; empty when none waits.
    std::function<void(bool)> heldAccess;
    // The stream the session holds, if any.
    bool streamExists = false;
    bool capturing = false;
    std::shared_ptr<runtime::Queue> queue;
    std::shared_ptr<SystemAudioStream::SampleHandler> handler;
    StreamStopHandler stopHandler;

    // Takes the mutex itself, so it must not be called with the lock held. Methods that also read
    // the script or change state push their line directly, under the lock they already have.
    void record(std::string call) {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

namespace {

// The reason decides the exception type. Callers hold the lock here; unwinding releases it.
[[noreturn]] void fail(const FakeAudioPlatform::InputFailure& failure) {
    if (failure.reason) throw capture::InputSourceError(*failure.reason, failure.description);
    throw PlatformError(failure.description);
}

}  // namespace

class FakeAudioPlatform::Input final : public MicrophoneInput {
public:
    explicit Input(std::shared_ptr<State> state) : state_(std::move(state)) {}

    bool setVoiceProcessingEnabled(bool enabled) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("setVoiceProcessingEnabled");
        // A refusal is still logged and leaves the earlier setting as it was, so
        // isVoiceProcessingEnabled() goes on giving the old value.
        if (state_->script.voiceProcessingRefused) return false;
        state_->voiceProcessing = enabled;
        return true;
    }
    bool isVoiceProcessingEnabled() const override {
        std::lock_guard lock(state_->mutex);
        return state_->voiceProcessing;
    }
    runtime::Async<> selectDevice(InputDevice device) override {
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("selectDevice " + device.uid);
            // Thrown after the log line is written, so a failed selection still shows in calls().
            if (state_->script.selectError) fail(*state_->script.selectError);
        }
        co_return;
    }
    runtime::Async<std::optional<media::AudioFormat>> outputFormat() override {
        std::optional<media::AudioFormat> format;
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("outputFormat");
            if (state_->script.formatError) fail(*state_->script.formatError);
            // An empty inputFormat in the script is passed on as no format, which is different
            // from formatError, which throws.
            format = state_->script.inputFormat;
        }
        co_return format;
    }
    // The format is ignored: the test delivers whatever buffer it likes. Installing again replaces
    // the earlier block.
    void installTap(std::uint32_t bufferFrames, const media::AudioFormat&, TapBlock block) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("installTap " + std::to_string(bufferFrames));
        state_->tap = std::make_shared<TapBlock>(std::move(block));
    }
    void setOverrunHandler(std::function<void()> handler) override {
        std::lock_guard lock(state_->mutex);
        state_->overrun = std::move(handler);
    }
    void removeTap() override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("removeTap");
        state_->tap.reset();
    }
    void prepare() override { state_->record("prepare"); }
    runtime::Async<> start() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("start");
            // Leaves before engineRunning is set, so after a failed start engineRunning() still
            // tells the truth.
            if (state_->script.engineStartError) throw PlatformError(*state_->script.engineStartError);
            state_->engineRunning = true;
        }
        co_return;
    }
    void stop() override {
        std::function<void()> atStop;
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("stop");
            state_->engineRunning = false;
            // Copied here and run after the lock is released, because the hook may call
            // deliverToTap(), which locks the same mutex. The tap is left in place by stop(), so
            // an installed tap still receives what the hook delivers.
            atStop = state_->script.atInputStop;
        }
        if (atStop) atStop();
    }

private:
    std::shared_ptr<State> state_;
};

class FakeAudioPlatform::Stream final : public SystemAudioStream {
public:
    explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Clears all that the stream put into State, so that the session's handlers are not reached
    // through deliverSample() or stopStreamWithError() after release. Since State holds one
    // stream's data, an old stream must be gone before the next is made.
    ~Stream() override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("releaseStream");
        state_->streamExists = false;
        state_->capturing = false;
        state_->handler.reset();
        state_->queue.reset();
        state_->stopHandler = nullptr;
    }

    void addAudioOutput(std::shared_ptr<runtime::Queue> queue, SampleHandler handler) override {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("addAudioOutput " + (queue ? queue->label() : std::string("<none>")));
        if (state_->script.addOutputError) throw PlatformError(*state_->script.addOutputError);
        state_->queue = std::move(queue);
        state_->handler = std::make_shared<SampleHandler>(std::move(handler));
    }
    runtime::Async<> startCapture() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("startCapture");
            if (state_->script.startCaptureError) throw PlatformError(*state_->script.startCaptureError);
            state_->capturing = true;
        }
        co_return;
    }
    runtime::Async<> stopCapture() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->calls.push_back("stopCapture");
            // Cleared before the scripted error is thrown, so even a stop that fails ends the
            // delivery of samples.
            state_->capturing = false;
            if (state_->script.stopCaptureError) throw PlatformError(*state_->script.stopCaptureError);
        }
        co_return;
    }

private:
    std::shared_ptr<State> state_;
};

FakeAudioPlatform::FakeAudioPlatform() : FakeAudioPlatform(Script{}) {}

FakeAudioPlatform::FakeAudioPlatform(Script script)
    : state_(std::make_shared<State>()), input_(std::make_unique<Input>(state_)) {
    // The input already exists at this point, but it reads the script through State on each call,
    // so it sees this one. No lock is needed while nobody else can hold the state.
    state_->script = std::move(script);
}

// Defined here because destroying input_ needs the complete Input class, which the header only
// declares.
FakeAudioPlatform::~FakeAudioPlatform() = default;

std::vector<std::string> FakeAudioPlatform::calls() const {
    std::lock_guard lock(state_->mutex);
    return state_->calls;
}

bool FakeAudioPlatform::tapInstalled() const {
    std::lock_guard lock(state_->mutex);
    return state_->tap != nullptr;
}

bool FakeAudioPlatform::engineRunning() const {
    std::lock_guard lock(state_->mutex);
    return state_->engineRunning;
}

bool FakeAudioPlatform::streamCapturing() const {
    std::lock_guard lock(state_->mutex);
    return state_->capturing;
}

bool FakeAudioPlatform::reportOverrun() {
    std::function<void()> overrun;
    {
        std::lock_guard lock(state_->mutex);
        overrun = state_->overrun;
    }
    if (!overrun) return false;
    overrun();
    return true;
}

// The tap runs without the lock, so it may itself remove the tap or stop the input; the local copy
// keeps the block alive until it returns.
bool FakeAudioPlatform::deliverToTap(const media::PcmBuffer& buffer) {
    std::shared_ptr<MicrophoneInput::TapBlock> tap;
    {
        std::lock_guard lock(state_->mutex);
        tap = state_->tap;
    }
    if (!tap) return false;
    (*tap)(buffer);
    return true;
}

bool FakeAudioPlatform::deliverSample(media::SampleBuffer buffer) {
    std::shared_ptr<runtime::Queue> queue;
    std::shared_ptr<SystemAudioStream::SampleHandler> handler;
    {
        std::lock_guard lock(state_->mutex);
        // Samples count only between a successful startCapture() and the end of the capture, even
        // when a handler is already added.
        if (!state_->capturing) return false;
        queue = state_->queue;
        handler = state_->handler;
    }
    if (!queue || !handler) return false;
    // The work holds its own reference to the handler, so a sample posted before the stream is
    // stopped or released still reaches it afterwards. The true returned below means posted, not
    // yet handled.
    queue->post([handler, buffer = std::move(buffer)] { (*handler)(buffer); });
    return true;
}

bool FakeAudioPlatform::stopStreamWithError(const std::string& description) {
    StreamStopHandler handler;
    {
        std::lock_guard lock(state_->mutex);
        // Asks whether the stream exists, not whether it captures, so a stream can also be ended
        // before startCapture(). The flag stays set until the session releases the stream.
        if (!state_->streamExists) return false;
        state_->capturing = false;
        handler = state_->stopHandler;
    }
    if (handler) handler(description);
    return static_cast<bool>(handler);
}

bool FakeAudioPlatform::answerMicrophoneAccess(bool granted) {
    std::function<void(bool)> answer;
    {
        std::lock_guard lock(state_->mutex);
        answer = std::move(state_->heldAccess);
        // A moved-from std::function has no specified content, so it is emptied explicitly; a
        // second answer then finds nothing and returns false.
        state_->heldAccess = nullptr;
    }
    if (!answer) return false;
    answer(granted);
    return true;
}

runtime::Async<std::vector<InputDevice>> FakeAudioPlatform::inputDevices() {
    std::vector<InputDevice> devices;
    {
        std::lock_guard lock(state_->mutex);
        devices = state_->script.devices;
    }
    co_return devices;
}

runtime::Async<bool> FakeAudioPlatform::requestMicrophoneAccess() {
    bool hold = false;
    bool granted = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("requestMicrophoneAccess");
        if (state_->script.microphoneAccessError) throw PlatformError(*state_->script.microphoneAccessError);
        hold = state_->script.holdMicrophoneAccess;
        granted = state_->script.microphoneAccess;
    }
    // Without a hold the scripted answer is given at once. With one, microphoneAccess is ignored
    // and the value passed to answerMicrophoneAccess() counts.
    if (!hold) co_return granted;
    // Stores the completion for answerMicrophoneAccess(), whose call lets the co_await below go
    // on. It captures the state rather than this, so it does not depend on the platform object.
    std::function<void(std::function<void(bool)>)> begin = [state = state_](std::function<void(bool)> done) {
        std::lock_guard lock(state->mutex);
        state->heldAccess = std::move(done);
    };
    const bool answer = co_await runtime::awaitCompletion<bool>(std::move(begin));
    co_return answer;
}

MicrophoneInput& FakeAudioPlatform::inputNode() { return *input_; }

runtime::Async<std::vector<Display>> FakeAudioPlatform::shareableDisplays() {
    std::vector<Display> displays;
    {
        std::lock_guard lock(state_->mutex);
        state_->calls.push_back("shareableDisplays");
        if (state_->script.displaysError) throw PlatformError(*state_->script.displaysError);
        displays = state_->script.displays;
    }
    co_return displays;
}

std::unique_ptr<SystemAudioStream> FakeAudioPlatform::makeSystemAudioStream(const Display& display,
                                                                            const SystemAudioConfiguration& configuration,
                                                                            StreamStopHandler stoppedWithError) {
    std::lock_guard lock(state_->mutex);
    // Gives a line such as "makeSystemAudioStream spk.monitor 48000 2 int16". The rate is cut to a
    // whole number, and a format other than Int16 is logged as float32.
    state_->calls.push_back("makeSystemAudioStream " + display.monitorSourceName + " " +
                            std::to_string(static_cast<int>(configuration.sampleRate)) + " " +
                            std::to_string(configuration.channels) +
                            (configuration.sampleFormat == media::CommonFormat::Int16 ? " int16" : " float32"));
    // The request is logged, but the stop handler is not kept, so stopStreamWithError() has no
    // stream to end.
    if (state_->script.noStream) return nullptr;
    state_->streamExists = true;
    state_->stopHandler = std::move(stoppedWithError);
    return std::make_unique<Stream>(state_);
}

}  // namespace brisvale::testing
