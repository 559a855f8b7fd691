// One capture process's session: runs the start sequence (CaptureStart), which
// asks for the permissions (the consumer's through whoever chose it), opens the
// microphone or the system-audio stream, creates and starts one consumer and
// announces "ready"; while running, feeds every buffer to the source's level
// meter and then the consumer, reports a failure once, and tears everything
// down in stop(), which ends with "stopped".
//
// start() and stop() are asynchronous operations (coroutines) that may wait for
// the platform without blocking the audio queue or the standard-input reader.
// One lock guards the session's references and flags; it is never held while an
// operation waits, nor while a meter or consumer is called.
#pragma once

#include "capture/AudioPlatform.h"
#include "capture/SourceMeter.h"
#include "media/AudioConsumer.h"
#include "protocol/Emit.h"
#include "runtime/Async.h"
#include "runtime/Scheduler.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace brisvale::capture {

// Asks, before the source opens, for what the capture's consumer needs: the
// speech permission for dictation (cloud false), nothing for PCM output.
// Throws CaptureError with the user's message when refused.
using ConsumerPreparation = std::function<runtime::Async<>(bool cloud)>;

// Makes the consumer of a capture: PCM output when cloud, else a recognition lane
// (which may throw CaptureError when the language cannot be recognised).
using ConsumerFactory = std::function<std::shared_ptr<media::AudioConsumer>(
    bool cloud, const std::string& language, const std::string& speaker, const std::vector<std::string>& phrases,
    media::FailureHandler failed)>;

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
public:
    struct Dependencies {
        std::shared_ptr<AudioPlatform> platform;
        ConsumerPreparation prepareConsumer;  // none: nothing to ask
        ConsumerFactory makeConsumer;
        // Also runs the stops that failures begin, on its main queue.
        runtime::Scheduler* scheduler = nullptr;
        // Ends the process with the status.
        std::function<void(int status)> exitProcess;
    };

    static std::shared_ptr<CaptureSession> make(Dependencies dependencies);

    runtime::Async<> start(std::string language, std::string source, std::vector<std::string> phrases,
                           bool cloud, std::string device);
    // Stops once and writes "stopped"; a call while a stop is under way
    // completes when that stop does.
    runtime::Async<> stop();

    // Ends the session after start() failed with this message: writes "error"
    // unless "stopped" was written (nothing follows it), then stops and exits
    // with status 1.
    void failStart(const std::string& message);

    // The messages of the session's own start failures.
    static constexpr const char* kMicrophonePermissionMessage =
        "Microphone permission is required. The audio server refused this user; run the app in the desktop session "
        "of the user whose audio server it is.";
    static constexpr const char* kUnsupportedFormatMessage = "The selected microphone has no supported audio format.";
    static constexpr const char* kNoDisplayMessage =
        "No display is available for system audio capture. The audio server has no output device; connect one, "
        "then try again.";
    // Followed by the server's or the client library's description and kNoAudioServerRemedy.
    static constexpr const char* kNoAudioServerPrefix = "No audio server answered (PulseAudio or PipeWire): ";
    static constexpr const char* kNoAudioServerRemedy =
        ". Check that the desktop session's sound service is running, then try again.";
    static constexpr const char* kStreamStoppedPrefix = "System audio capture stopped: ";
    static constexpr const char* kHostStoppedReadingMessage =
        "Audio was dropped because the host stopped reading the helper's output for more than 5 minutes. Start "
        "the capture again.";
    static std::string noAudioServerMessage(const std::string& description);

private:
    friend class CaptureStart;

    explicit CaptureSession(Dependencies dependencies);

    // What the start sequence hands over to the running session, and asks of it.
    bool stopRequested();
    void holdMicrophoneMeter(std::shared_ptr<SourceMeter> meter);
    void holdStream(std::shared_ptr<SystemAudioStream> stream);
    enum class Input { Microphone, SystemAudio };
    void holdConsumer(Input input, std::shared_ptr<media::AudioConsumer> consumer);
    void tapInstalled();
    SourceMeter& systemMeter() { return *systemMeter_; }
    bool startMeterUnlessStopping(SourceMeter& meter);
    bool emitReadyUnlessStopping(const protocol::Event& ready);
    // The running session's handlers, which hold it weakly.
    media::FailureHandler failureHandler();
    MicrophoneInput::TapBlock microphoneTap();
    std::function<void()> overrunHandler();
    SystemAudioStream::SampleHandler systemAudioOutput();
    AudioPlatform::StreamStopHandler streamStoppedHandler();

    // When a failure goes unreported: once "stopped" was written (nothing
    // follows it), or already once a stop has begun (the failure is the stop's doing).
    enum class QuietFrom { Stopped, Stopping };
    // The one way a failure ends the session: writes "error" with the message
    // unless it is to be quiet, then stops and exits with status 1.
    void fail(const std::string& message, QuietFrom quietFrom = QuietFrom::Stopped);
    void stopThenExit(int status);
    void deliverMicrophoneBuffer(const media::PcmBuffer& delivered);
    void deliverSystemBuffer(const media::SampleBuffer& buffer);
    void streamStoppedWithError(const std::string& description);

    Dependencies dependencies_;

    std::mutex lock_;
    std::shared_ptr<SystemAudioStream> stream_;
    std::shared_ptr<media::AudioConsumer> microphone_;
    std::shared_ptr<media::AudioConsumer> system_;
    bool installedTap_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::vector<std::function<void()>> stopWaiters_;  // later stop() calls, until "stopped" is written
    std::shared_ptr<SourceMeter> microphoneMeter_;
    const std::shared_ptr<SourceMeter> systemMeter_;
};

}  // namespace brisvale::capture
