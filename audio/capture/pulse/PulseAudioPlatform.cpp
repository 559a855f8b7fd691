// Placeholder until the PulseAudio backend lands.
#include "capture/pulse/PulseAudioPlatform.h"

#include "host/CaptureError.h"

namespace brisvale::capture::pulse {

namespace {
class UnavailablePlatform final : public AudioPlatform {
    class NoInput final : public MicrophoneInput {
        bool setVoiceProcessingEnabled(bool) override { return false; }
        bool isVoiceProcessingEnabled() const override { return false; }
        void selectDevice(const InputDevice&) override {}
        std::optional<media::AudioFormat> outputFormat() override { return std::nullopt; }
        void installTap(std::uint32_t, const media::AudioFormat&, TapBlock) override {}
        void removeTap() override {}
        void prepare() override {}
        void start() override { throw PlatformError("Audio capture is not available."); }
        void stop() override {}
    };
    std::vector<InputDevice> inputDevices() override { return {}; }
    asio::awaitable<bool> requestMicrophoneAccess() override { throw PlatformError("Audio capture is not available."); co_return false; }
    MicrophoneInput& inputNode() override { return input_; }
    asio::awaitable<std::vector<Display>> shareableDisplays() override { throw PlatformError("Audio capture is not available."); co_return std::vector<Display>{}; }
    std::unique_ptr<SystemAudioStream> makeSystemAudioStream(const Display&, const SystemAudioConfiguration&, StreamStopHandler) override { return nullptr; }
    NoInput input_;
};
}  // namespace

std::unique_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Scheduler&) { return std::make_unique<UnavailablePlatform>(); }

}  // namespace brisvale::capture::pulse
