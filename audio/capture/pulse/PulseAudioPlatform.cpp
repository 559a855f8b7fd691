/*
 * Implements the audio platform over one shared PulseConnection, which is also handed to the
 * microphone input and to each system audio stream made here. The queries first await connect(),
 * which answers at once when the connection is ready, and then ask the server for its records.
 * Failures surface differently: microphone access and the display list throw PlatformError, while
 * the device list comes back empty.
 */
#include "capture/pulse/PulseAudioPlatform.h"

#include "capture/pulse/PulseConnection.h"
#include "capture/pulse/PulseMicrophone.h"
#include "capture/pulse/PulseSystemAudioStream.h"
#include "protocol/CaptureError.h"
#include "runtime/Async.h"

#include <algorithm>

namespace brisvale::capture::pulse {

namespace {

class PulseAudioPlatform final : public AudioPlatform {
public:
    explicit PulseAudioPlatform(runtime::Scheduler& scheduler)
        : scheduler_(scheduler), connection_(std::make_shared<PulseConnection>()), microphone_(connection_, scheduler_) {}

    // The server decides who may record: a connection it refuses for lack of
    // access is the refused permission; any other failure is the server's error.
    runtime::Async<bool> requestMicrophoneAccess() override {
        const auto result = co_await connection_->connect();
        if (result.outcome == PulseConnection::Outcome::AccessDenied) co_return false;
        if (result.outcome != PulseConnection::Outcome::Ready) throw PlatformError(result.description);
        co_return true;
    }

    MicrophoneInput& inputNode() override { return microphone_; }

    runtime::Async<std::vector<Display>> shareableDisplays() override {
        const auto result = co_await connection_->connect();
        if (result.outcome != PulseConnection::Outcome::Ready) throw PlatformError(result.description);
        const auto server = co_await connection_->serverInfo();
        const auto sinks = co_await connection_->sinks();
        // Either request can end without an answer even after a successful connect, for example on
        // a timeout. An empty sink list is still an answer and gives an empty display list, not an
        // error.
        if (!server || !sinks) throw PlatformError(connection_->lastFailureDescription());
        // The default sink first: it is what the computer plays now. A dummy
        // sink (PipeWire's when there is no output) is no output at all.
        std::vector<Display> displays;
        for (const auto& sink : *sinks) {
            if (sink.monitorSourceName.empty() || sink.isDummy) continue;
            Display display{sink.name, sink.monitorSourceName};
            // With sinks A, B, C and B as the default, the result is B, A, C. If the default was
            // skipped above or is not listed, the server's order stands.
            if (sink.name == server->defaultSinkName) {
                displays.insert(displays.begin(), display);
            } else {
                displays.push_back(display);
            }
        }
        co_return displays;
    }

    std::unique_ptr<SystemAudioStream> makeSystemAudioStream(const Display& display,
                                                             const SystemAudioConfiguration& configuration,
                                                             StreamStopHandler stoppedWithError) override {
        return std::make_unique<PulseSystemAudioStream>(connection_, scheduler_, display, configuration,
                                                        std::move(stoppedWithError));
    }

    runtime::Async<std::vector<InputDevice>> inputDevices() override {
        const auto result = co_await connection_->connect();
        // An empty list can therefore mean a failed connection or request as well as a server
        // without inputs; callers cannot tell these apart from the result.
        if (result.outcome != PulseConnection::Outcome::Ready) co_return std::vector<InputDevice>{};
        const auto sources = co_await connection_->sources();
        if (!sources) co_return std::vector<InputDevice>{};
        std::vector<InputDevice> devices;
        for (const auto& source : *sources) {
            if (source.isMonitor) continue;  // the sound of an output, not an input
            devices.push_back({source.index, source.name, source.description});
        }
        co_return devices;
    }

private:
    runtime::Scheduler& scheduler_;
    // Must stay declared before microphone_: members are initialised in declaration order, and
    // microphone_ is constructed from this pointer.
    std::shared_ptr<PulseConnection> connection_;
    PulseMicrophone microphone_;
};

}  // namespace

std::unique_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Scheduler& scheduler) {
    return std::make_unique<PulseAudioPlatform>(scheduler);
}

}  // namespace brisvale::capture::pulse
