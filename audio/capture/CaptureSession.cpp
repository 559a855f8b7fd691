#include "capture/CaptureSession.h"

#include "capture/CaptureStart.h"
#include "protocol/Emit.h"
#include "protocol/Events.h"
#include "runtime/Async.h"

#include <cstring>

namespace brisvale::capture {

using media::AudioConsumer;

namespace {

// A coroutine function rather than a lambda: its parameters, which keep the
// session alive, live in its frame.
runtime::Async<> stopSessionThenExit(std::shared_ptr<CaptureSession> session,
                                     std::function<void(int status)> exitProcess, int status) {
    co_await session->stop();
    exitProcess(status);
}

}  // namespace

std::string CaptureSession::noAudioServerMessage(const std::string& description) {
    return kNoAudioServerPrefix + description + kNoAudioServerRemedy;
}

std::shared_ptr<CaptureSession> CaptureSession::make(Dependencies dependencies) {
    return std::shared_ptr<CaptureSession>(new CaptureSession(std::move(dependencies)));
}

CaptureSession::CaptureSession(Dependencies dependencies)
    : dependencies_(std::move(dependencies)),
      microphoneMeter_(SourceMeter::make("me", *dependencies_.scheduler)),
      systemMeter_(SourceMeter::make("them", *dependencies_.scheduler)) {}

runtime::Async<> CaptureSession::start(std::string language, std::string source,
                                       std::vector<std::string> phrases, bool cloud, std::string device) {
    try {
        CaptureStart sequence(shared_from_this(), {std::move(language), std::move(source), std::move(phrases), cloud,
                                                   std::move(device)});
        co_await sequence.run();
    } catch (const std::exception&) {
        // A start that a stop overtook ends quietly: its failure (often the
        // platform's answer to being stopped) would follow "stopped".
        if (stopRequested()) co_return;
        throw;
    }
}

bool CaptureSession::stopRequested() {
    std::lock_guard lock(lock_);
    return stopping_ || stopped_;
}

void CaptureSession::holdMicrophoneMeter(std::shared_ptr<SourceMeter> meter) {
    std::lock_guard lock(lock_);
    microphoneMeter_ = std::move(meter);
}

void CaptureSession::holdStream(std::shared_ptr<SystemAudioStream> stream) {
    std::lock_guard lock(lock_);
    stream_ = std::move(stream);
}

void CaptureSession::holdConsumer(Input input, std::shared_ptr<AudioConsumer> consumer) {
    std::lock_guard lock(lock_);
    (input == Input::Microphone ? microphone_ : system_) = std::move(consumer);
}

void CaptureSession::tapInstalled() {
    std::lock_guard lock(lock_);
    installedTap_ = true;
}

bool CaptureSession::startMeterUnlessStopping(SourceMeter& meter) {
    // The meter starts outside the session's lock (it makes its queue, and
    // calls out to the scheduler). A stop that began before the check below finds it not started;
    // one that begins after it reads this meter, which the session already
    // holds, and stops it, before or after it starts: a meter that was
    // stopped never starts, so none reports after "stopped".
    if (stopRequested()) return false;
    meter.start();
    return true;
}

bool CaptureSession::emitReadyUnlessStopping(const protocol::Event& ready) {
    // "stopped" is written under the same lock: "ready" never follows it.
    std::lock_guard lock(lock_);
    if (stopping_ || stopped_) return false;
    protocol::emit(ready);
    return true;
}

media::FailureHandler CaptureSession::failureHandler() {
    // A session that is gone has written "stopped": nothing follows it.
    return [weak = weak_from_this()](const std::string& message) {
        if (auto session = weak.lock()) session->fail(message);
    };
}

MicrophoneInput::TapBlock CaptureSession::microphoneTap() {
    return [weak = weak_from_this()](const media::PcmBuffer& delivered) {
        if (auto session = weak.lock()) session->deliverMicrophoneBuffer(delivered);
    };
}

std::function<void()> CaptureSession::overrunHandler() {
    return [weak = weak_from_this(), scheduler = dependencies_.scheduler] {
        // Not on the audio thread: reporting may wait for the stalled host.
        scheduler->mainQueue().post([weak] {
            if (auto session = weak.lock()) session->fail(kHostStoppedReadingMessage);
        });
    };
}

SystemAudioStream::SampleHandler CaptureSession::systemAudioOutput() {
    return [weak = weak_from_this()](const media::SampleBuffer& buffer) {
        if (auto session = weak.lock()) session->deliverSystemBuffer(buffer);
    };
}

AudioPlatform::StreamStopHandler CaptureSession::streamStoppedHandler() {
    return [weak = weak_from_this()](const std::string& description) {
        if (auto session = weak.lock()) session->streamStoppedWithError(description);
    };
}

void CaptureSession::deliverMicrophoneBuffer(const media::PcmBuffer& delivered) {
    const float* firstChannel = delivered.floatChannelData(0);
    const auto monoFormat = media::AudioFormat::standard(delivered.format().sampleRate, 1);
    if (!firstChannel || !monoFormat) return;
    auto copy = media::PcmBuffer::make(*monoFormat, delivered.frameLength());
    if (!copy || !copy->floatChannelData(0)) return;
    copy->setFrameLength(delivered.frameLength());
    // Only the first channel is kept; the others are dropped, not mixed.
    std::memcpy(copy->floatChannelData(0), firstChannel, std::size_t{delivered.frameLength()} * sizeof(float));

    std::shared_ptr<SourceMeter> meter;
    std::shared_ptr<AudioConsumer> consumer;
    {
        std::lock_guard lock(lock_);
        meter = microphoneMeter_;
        consumer = microphone_;
    }
    meter->observe(copy->bufferList(), copy->format());
    if (consumer) consumer->append(std::shared_ptr<const media::PcmBuffer>(std::move(copy)));
}

void CaptureSession::deliverSystemBuffer(const media::SampleBuffer& buffer) {
    if (!buffer.valid || !buffer.dataReady) return;
    if (buffer.format && buffer.sampleCount() > 0) systemMeter_->observe(buffer.bufferList(), *buffer.format);
    std::shared_ptr<AudioConsumer> consumer;
    {
        std::lock_guard lock(lock_);
        consumer = system_;
    }
    if (consumer) consumer->append(buffer);
}

void CaptureSession::streamStoppedWithError(const std::string& description) {
    // A stream that ends because the session stops it is no failure.
    fail(kStreamStoppedPrefix + description, QuietFrom::Stopping);
}

void CaptureSession::failStart(const std::string& message) { fail(message); }

void CaptureSession::fail(const std::string& message, QuietFrom quietFrom) {
    {
        std::lock_guard lock(lock_);
        if (stopped_ || (quietFrom == QuietFrom::Stopping && stopping_)) return;
        protocol::emit(protocol::events::error(message));
    }
    stopThenExit(1);
}

void CaptureSession::stopThenExit(int status) {
    // On the main queue, as the host's stop: the microphone's stop still waits
    // for its last delivery, on a strand of the workers, which a stop on a
    // worker beside a start waiting on that strand too could starve.
    dependencies_.scheduler->spawnOnMainQueue(
        stopSessionThenExit(shared_from_this(), dependencies_.exitProcess, status));
}

runtime::Async<> CaptureSession::stop() {
    bool removeTap = false;
    bool joinsStop = false;
    {
        std::lock_guard lock(lock_);
        if (stopped_) co_return;
        joinsStop = stopping_;
        stopping_ = true;
        removeTap = installedTap_;
    }
    if (joinsStop) {
        // A stop under way: this one ends with it, once "stopped" is written, so
        // that whoever asked second never ends the process before the first is done.
        std::function<void(std::function<void(bool)>)> join = [this](std::function<void(bool)> done) {
            {
                std::lock_guard lock(lock_);
                if (!stopped_) {
                    stopWaiters_.push_back([done] { done(true); });
                    return;
                }
            }
            done(true);
        };
        co_await runtime::awaitCompletion<bool>(std::move(join));
        co_return;
    }
    // The audio captured before the stop still goes out (a host that stalled
    // and reads again may have minutes of it queued): while the host reads, the
    // exit deadline waits for it, up to its own limit.
    const protocol::FinalOutputHold hold;
    std::shared_ptr<SourceMeter> microphoneMeter;
    {
        std::lock_guard lock(lock_);
        microphoneMeter = microphoneMeter_;
    }
    // The meters stop reading before the input and the stream stop: what they
    // hand on as they end was captured earlier and is no sign that they still
    // run. Both halt before either writes its final event, so that no reading
    // of one comes between the two final events.
    microphoneMeter->halt();
    systemMeter_->halt();
    if (removeTap) {
        MicrophoneInput& input = dependencies_.platform->inputNode();
        input.stop();
        input.removeTap();
        std::lock_guard lock(lock_);
        installedTap_ = false;
    }

    std::shared_ptr<SystemAudioStream> stream;
    std::shared_ptr<AudioConsumer> microphone;
    std::shared_ptr<AudioConsumer> system;
    {
        std::lock_guard lock(lock_);
        stream = stream_;
        microphone = microphone_;
        system = system_;
    }
    if (stream) {
        try {
            co_await stream->stopCapture();
        } catch (const std::exception&) {
            // The stream is going away either way.
        }
    }
    microphoneMeter->stop();
    systemMeter_->stop();
    if (microphone) co_await microphone->stop();
    if (system) co_await system->stop();

    std::shared_ptr<SystemAudioStream> released;
    std::vector<std::function<void()>> waiters;
    {
        std::lock_guard lock(lock_);
        microphone_.reset();
        system_.reset();
        released = std::move(stream_);
        stopped_ = true;
        protocol::emit(protocol::events::stopped());
        waiters.swap(stopWaiters_);
    }
    for (auto& waiter : waiters) waiter();
    // Whatever the stream does as it is destroyed now, the session reports nothing more.
}

}  // namespace brisvale::capture
