// A deterministic in-process stand-in for the audio platform, for unit tests of
// the capture session. The test scripts the answers (access, devices, input
// format, voice processing, failures, displays) before it starts the session,
// then drives audio by hand: deliverToTap() runs the tap on the calling thread,
// deliverSample() posts to the stream's queue, stopStreamWithError() plays a
// stream that the platform ends. calls() lists what the session asked for, in order.
#pragma once

#include "capture/AudioPlatform.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::testing {

class FakeAudioPlatform final : public capture::AudioPlatform {
public:
    // A failure of the microphone input in the platform's words: an
    // InputSourceError with the reason, else a PlatformError.
    struct InputFailure {
        std::string description;
        std::optional<capture::InputSourceError::Reason> reason;
    };

    struct Script {
        bool microphoneAccess = true;
        std::optional<std::string> microphoneAccessError;  // PlatformError instead of an answer
        bool holdMicrophoneAccess = false;                 // answer only on answerMicrophoneAccess()
        std::vector<capture::InputDevice> devices{{1, "mic", "Virtual Mic"}};
        std::optional<InputFailure> selectError;  // of selectDevice
        std::optional<media::AudioFormat> inputFormat = media::AudioFormat{48000, 1, media::CommonFormat::Float32, false};
        std::optional<InputFailure> formatError;  // of outputFormat()
        bool voiceProcessingRefused = false;
        std::optional<std::string> engineStartError;  // PlatformError of start()
        std::vector<capture::Display> displays{{"spk", "spk.monitor"}};
        std::optional<std::string> displaysError;      // PlatformError of shareableDisplays()
        bool noStream = false;                         // makeSystemAudioStream gives none
        std::optional<std::string> addOutputError;     // PlatformError of addAudioOutput()
        std::optional<std::string> startCaptureError;  // PlatformError of startCapture()
        std::optional<std::string> stopCaptureError;   // PlatformError of stopCapture()
        // Runs inside the input's stop(), as a platform hands on the last of
        // what it captured there.
        std::function<void()> atInputStop;
    };

    FakeAudioPlatform();
    explicit FakeAudioPlatform(Script script);
    ~FakeAudioPlatform() override;

    // What the session asked for, in order: "requestMicrophoneAccess",
    // "setVoiceProcessingEnabled", "selectDevice <uid>", "outputFormat",
    // "installTap <frames>", "prepare", "start", "stop", "removeTap",
    // "shareableDisplays", "makeSystemAudioStream <monitor> <rate> <channels>",
    // "addAudioOutput <queue label>", "startCapture", "stopCapture", "releaseStream".
    std::vector<std::string> calls() const;
    bool tapInstalled() const;
    bool engineRunning() const;
    bool streamCapturing() const;

    // Runs the tap with the buffer on the calling thread; false without a tap.
    bool deliverToTap(const media::PcmBuffer& buffer);
    // Hands the buffer to the stream's sample handler on its queue; false without one.
    bool deliverSample(media::SampleBuffer buffer);
    // The platform ends the running stream with this description; false without a stream.
    bool stopStreamWithError(const std::string& description);
    // The input tells that it dropped audio (its overrun handler); false without a handler.
    bool reportOverrun();
    // Answers a held microphone-access request; false when none is waiting.
    bool answerMicrophoneAccess(bool granted);

    runtime::Async<std::vector<capture::InputDevice>> inputDevices() override;
    runtime::Async<bool> requestMicrophoneAccess() override;
    capture::MicrophoneInput& inputNode() override;
    runtime::Async<std::vector<capture::Display>> shareableDisplays() override;
    std::unique_ptr<capture::SystemAudioStream> makeSystemAudioStream(const capture::Display& display,
                                                                      const capture::SystemAudioConfiguration& configuration,
                                                                      StreamStopHandler stoppedWithError) override;

    struct State;  // shared with the input and stream objects

private:
    class Input;
    class Stream;
    std::shared_ptr<State> state_;
    std::unique_ptr<Input> input_;
};

}  // namespace brisvale::testing
