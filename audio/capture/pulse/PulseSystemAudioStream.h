// The computer's own audio: a record stream on the monitor of a sink, resampled
// by the server to the configured rate and channel count, 32-bit float.
//
// Captured bytes are copied out on the main loop's thread and posted, as sample
// buffers, to the queue given to addAudioOutput; a stream that ends by itself
// (the sink went away, the server stopped) is reported once on that same queue,
// after the audio that came before it.
#pragma once

#include "capture/AudioPlatform.h"
#include "capture/pulse/PulseConnection.h"

#include <memory>
#include <cstddef>
#include <mutex>
#include <vector>

namespace brisvale::capture::pulse {

class PulseSystemAudioStream final : public SystemAudioStream {
public:
    PulseSystemAudioStream(std::shared_ptr<PulseConnection> connection, runtime::Scheduler& scheduler, Display display,
                           SystemAudioConfiguration configuration, AudioPlatform::StreamStopHandler stoppedWithError);
    ~PulseSystemAudioStream() override;

    void addAudioOutput(std::shared_ptr<runtime::Queue> queue, SampleHandler handler) override;
    asio::awaitable<void> startCapture() override;
    asio::awaitable<void> stopCapture() override;

private:
    using StartHandler = std::function<void(std::optional<std::string> failure)>;
    void beginStart(StartHandler done);
    void onStateChange();
    void onRead();
    void deliver(std::vector<std::byte> bytes);
    void post(std::function<void()> work);

    std::shared_ptr<PulseConnection> connection_;
    runtime::Scheduler& scheduler_;
    const Display display_;
    const SystemAudioConfiguration configuration_;
    const AudioPlatform::StreamStopHandler stoppedWithError_;

    std::mutex mutex_;  // guards queue_ and handler_
    std::shared_ptr<runtime::Queue> queue_;
    std::shared_ptr<SampleHandler> handler_;

    // Guarded by the main-loop lock:
    StreamPtr stream_;
    StartHandler starting_;
    pa_time_event* startTimer_ = nullptr;
    bool running_ = false;
    bool stopping_ = false;
    media::AudioFormat format_;
    std::size_t fragmentBytes_ = 0;
    std::vector<std::byte> staged_;
};

}  // namespace brisvale::capture::pulse
