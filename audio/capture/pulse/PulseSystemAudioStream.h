// The computer's own audio: a record stream on the monitor of the default sink,
// converted by the server to the configured rate, channel count and sample
// format (32-bit float or 16-bit), with a downmix that keeps the level
// (PipeWire sums channels unless asked to normalise).
//
// The stream follows the default sink: when the server names another default
// sink, a stream on the new sink's monitor is opened and takes over as soon as
// it runs, with no report. Captured bytes are copied out on the main loop's
// thread into a bounded queue of buffers and delivered on the
// queue given to addAudioOutput. When the sink in use goes away (unplugged)
// while the server lives, the stream moves to the sink the server makes the
// default, as for a switch, however long the server takes to name it while it
// has an output. A stream that ends otherwise (the server stopped,
// no output sink is left) is reported once on that same queue, after the
// audio that came before it. So is a consumer that falls behind by more than
// kMaxQueuedSeconds: the capture ends rather than drop audio unnoticed.
// With followServerRestarts(), a stream that loses its server or its last
// output waits instead, and records the default sink's monitor again once
// there is one (the connection is made again by its owner).
#pragma once

#include "capture/AudioPlatform.h"
#include "capture/pulse/BoundedChunkQueue.h"
#include "capture/pulse/PulseConnection.h"
#include "capture/pulse/PulseRecordStream.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::capture::pulse {

class PulseSystemAudioStream final : public SystemAudioStream, private PulseRecordStream::Listener {
public:
    static constexpr double kMaxQueuedSeconds = PulseRecordStream::kMaxQueuedSeconds;
    // The description of the end of a capture whose consumer fell behind by more than kMaxQueuedSeconds.
    static constexpr const char* kOverrunDescription =
        "Audio was dropped because the host stopped reading the helper's output for more than 5 minutes.";

    PulseSystemAudioStream(std::shared_ptr<PulseConnection> connection, runtime::Scheduler& scheduler, Display display,
                           SystemAudioConfiguration configuration, AudioPlatform::StreamStopHandler stoppedWithError);
    ~PulseSystemAudioStream() override;

    void addAudioOutput(std::shared_ptr<runtime::Queue> queue, SampleHandler handler) override;
    runtime::Async<> startCapture() override;
    runtime::Async<> stopCapture() override;

    // On the output queue: hands the handler at once the buffers that have come
    // and wait there for their own delivery, which then finds them gone.
    void deliverQueued();
    // Ends the stream's audio at once. Buffers already handed to the queue
    // still run there: keep this object until the queue has run them.
    void halt();
    // Before the start: outlive the server and the outputs (see the top).
    // resumed runs on the output queue when a stream records again after such
    // a loss, before its first audio.
    void followServerRestarts(std::function<void()> resumed);

private:
    // Starts, and calls done once with the failure or none, on the main loop's
    // thread or, when the answer is known at once, on the calling thread.
    void beginStart(PulseRecordStream::StartHandler done);
    std::unique_ptr<PulseRecordStream> openStream(const std::string& monitorSourceName);
    void recorded(PulseRecordStream& stream, std::vector<std::byte> bytes) override;
    void stateChanged(PulseRecordStream& stream, pa_stream_state_t state) override;
    void onServerChange();
    // While the sink in use is gone and no other is followed: ends the capture
    // once the server has no output left, still has the sink whose stream
    // ended, or no longer answers.
    void checkOutputsLater();
    void outputsListed(const std::optional<std::vector<SinkRecord>>& sinks);
    void endWithError(const std::string& description);
    // Makes the operation the look under way.
    void replaceQuery(pa_operation* operation);
    void followSink(const SinkRecord& sink);
    // Asks for the default sink again, a moment later, when the stream opened
    // on its monitor never ran.
    void followAgainLater();
    void release();
    void deliver(std::vector<std::byte> bytes);
    void drain();
    void post(std::function<void()> work);

    std::shared_ptr<PulseConnection> connection_;
    runtime::Scheduler& scheduler_;
    const Display display_;
    const SystemAudioConfiguration configuration_;
    const AudioPlatform::StreamStopHandler stoppedWithError_;
    std::function<void()> resumed_;  // set before the start: follows server restarts
    // Answers that may outlive this object (a listing of the outputs) hold it weakly.
    std::shared_ptr<PulseSystemAudioStream*> self_;

    std::mutex mutex_;  // guards the members up to queued_
    std::shared_ptr<runtime::Queue> queue_;
    std::shared_ptr<SampleHandler> handler_;
    BoundedChunkQueue<std::byte> queued_;
    bool drainPosted_ = false;

    // Guarded by the main-loop lock:
    std::unique_ptr<PulseRecordStream> stream_;  // the stream that delivers
    std::string sinkName_;                       // whose monitor it records
    std::unique_ptr<PulseRecordStream> next_;    // a stream on the new default sink's monitor, until it runs
    std::string nextSinkName_;
    OperationPtr query_;
    std::vector<OperationPtr> earlierQueries_;  // replaced by query_ while under way
    int observer_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    bool awaitingSink_ = false;  // the sink in use went away; a new default is awaited
    std::string lostDescription_;  // why it ended, reported if no output is left
    bool checkingOutputs_ = false;  // the server's outputs are being listed
    pa_time_event* sinkTimer_ = nullptr;
    pa_time_event* followTimer_ = nullptr;
    media::AudioFormat format_;
    std::size_t fragmentBytes_ = 0;
    std::vector<std::byte> staged_;
};

}  // namespace brisvale::capture::pulse
