// The audio services that capture relies on: input devices, the microphone
// input with its tap, microphone access, and the system-audio stream. The real
// implementation is on PulseAudio (capture/pulse); tests use an in-process fake.
//
// Threading rule: tap blocks run on the platform's audio queue, one buffer at a
// time, never two at once; sample handlers run on the queue given to addAudioOutput; the stream's
// stop handler may run on any thread.
#pragma once

#include "protocol/CaptureError.h"
#include "media/PcmBuffer.h"
#include "runtime/Async.h"
#include "runtime/Scheduler.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::capture {

struct InputDevice {
    std::uint32_t id = 0;  // the server's index, used only inside the process
    std::string uid;       // the server's source name, given to --device
    std::string name;      // the source's description
};

// The input's source cannot be recorded. The description is the platform's;
// the reason lets AudioInputs tell the user which of its messages applies.
class InputSourceError : public PlatformError {
public:
    enum class Reason {
        DeviceGone,      // the chosen device is no longer there
        NotAMicrophone,  // the source only monitors an output, or there is no default input
    };
    InputSourceError(Reason reason, const std::string& description) : PlatformError(description), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// The microphone input of the audio engine.
class MicrophoneInput {
public:
    using TapBlock = std::function<void(const media::PcmBuffer& buffer)>;
    virtual ~MicrophoneInput() = default;

    // Asks for echo cancellation on the input; false when it is refused.
    virtual bool setVoiceProcessingEnabled(bool enabled) = 0;
    virtual bool isVoiceProcessingEnabled() const = 0;
    // Makes the device the input's device. Throws InputSourceError when its
    // source cannot be recorded, or PlatformError.
    virtual runtime::Async<> selectDevice(InputDevice device) = 0;
    // The format that the input delivers; none when it cannot be told. Throws
    // InputSourceError when there is no microphone to use (the default input is
    // only a monitor of an output, or missing), or PlatformError.
    virtual runtime::Async<std::optional<media::AudioFormat>> outputFormat() = 0;
    // The tap is called with buffers of bufferFrames frames; format is what it
    // asks for, which an input may deliver converted (rate, channels). The
    // buffer is valid during the call only: the input fills it again.
    virtual void installTap(std::uint32_t bufferFrames, const media::AudioFormat& format, TapBlock block) = 0;
    virtual void removeTap() = 0;
    // Called once, on any thread, when audio had to be dropped because the tap
    // fell behind by more than the input can hold. An input that never drops
    // need not call it.
    virtual void setOverrunHandler(std::function<void()> handler) { (void)handler; }
    virtual void prepare() = 0;
    // Completes once the input runs; throws PlatformError when it cannot start.
    virtual runtime::Async<> start() = 0;
    virtual void stop() = 0;
};

// Something whose played audio can be captured: on Linux, a sink and its monitor.
struct Display {
    std::string sinkName;
    std::string monitorSourceName;
};

struct SystemAudioConfiguration {
    double sampleRate = 16000;
    std::uint32_t channels = 1;
    // The audio of one buffer handed over: about 20 ms by default, so that the
    // meter and the consumers see steady, small pieces.
    double bufferSeconds = 0.02;
    // Float32 or Int16, interleaved; what is held for a consumer that falls
    // behind is held in this format.
    media::CommonFormat sampleFormat = media::CommonFormat::Float32;
};

class SystemAudioStream {
public:
    using SampleHandler = std::function<void(const media::SampleBuffer& buffer)>;
    virtual ~SystemAudioStream() = default;
    // Registers the handler for captured audio, run on queue. Throws PlatformError.
    virtual void addAudioOutput(std::shared_ptr<runtime::Queue> queue, SampleHandler handler) = 0;
    // Throws PlatformError when capture does not start.
    virtual runtime::Async<> startCapture() = 0;
    // Throws PlatformError; the session ignores it.
    virtual runtime::Async<> stopCapture() = 0;
};

class AudioPlatform {
public:
    // Called with the platform's description when a running stream stops by itself.
    using StreamStopHandler = std::function<void(const std::string& description)>;
    virtual ~AudioPlatform() = default;

    // Input devices in the server's order; empty when they cannot be listed.
    virtual runtime::Async<std::vector<InputDevice>> inputDevices() = 0;
    // False when access is refused; throws PlatformError when the server cannot be reached.
    virtual runtime::Async<bool> requestMicrophoneAccess() = 0;
    // The engine's microphone input, owned by the platform object.
    virtual MicrophoneInput& inputNode() = 0;
    // What can be captured, the default first. Throws PlatformError.
    virtual runtime::Async<std::vector<Display>> shareableDisplays() = 0;
    virtual std::unique_ptr<SystemAudioStream> makeSystemAudioStream(const Display& display,
                                                                     const SystemAudioConfiguration& configuration,
                                                                     StreamStopHandler stoppedWithError) = 0;
};

}  // namespace brisvale::capture
