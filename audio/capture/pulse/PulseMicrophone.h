// The microphone input on a PulseAudio record stream.
//
// The stream records 16-bit samples at the rate and channel count the tap asks
// for (the server converts, keeping the level of a downmix), and the server never moves it: a source that goes away ends
// the audio, it is never silently replaced by another one (such as a monitor of
// the speakers). While it runs the input follows the server itself:
//  - without a chosen device it records the default source, also after the user
//    picks another one;
//  - with a chosen device it records that device whenever a source of that name
//    exists (it may be unplugged and come back);
//  - when the server goes away it tries to connect again about once a second
//    (never starting a server) and records again once the server is back.
// A new source is recorded in the same format, converted by the server.
//
// Voice processing: when the recorded source is not echo-cancelled by the server
// already, the microphone's audio goes through an in-process echo canceller
// (capture/voice) whose reference is a record stream on the monitor of the
// default sink, following the default sink as system-audio capture does. Both
// streams deliver on the tap queue, so the canceller sees what plays and what
// is heard in the order the server handed them over; after a stall, when
// seconds of both wait there at once, each heard frame still gets the played
// audio it pairs with, whichever stream's backlog is delivered first (see
// playedWaiting_ and EchoCanceller::fetchPlayedWith()). Without a default sink, or
// when the canceller or its stream cannot start, the audio goes on unprocessed
// and voice processing is reported off. The reference outlives the server and
// the outputs: once what plays is recorded again (the server is back, or
// another output came), a fresh canceller learns the new echo path.
//
// The server holds up to kServerBufferSeconds for a helper that does not read
// (one stopped by a signal). Captured samples are copied out on the main
// loop's thread into a bounded queue (at most kMaxQueuedSeconds; past that the
// oldest audio is dropped and the overrun handler told, once) and handed to a
// serial queue of the runtime, made for each run,
// which cuts them into deinterleaved buffers of the tap's size and calls the tap
// without any lock held. stop() returns once the audio captured so far has been
// delivered; no tap call runs after it.
//
// selectDevice(), outputFormat() and start() await the server's answers and
// the stream's start (each bounded by a timer): they hold no thread meanwhile.
#pragma once

#include "capture/AudioPlatform.h"
#include "capture/pulse/BoundedChunkQueue.h"
#include "capture/pulse/PulseConnection.h"
#include "capture/pulse/PulseRecordStream.h"
#include "capture/pulse/PulseSystemAudioStream.h"
#include "runtime/Scheduler.h"

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace brisvale::capture::voice {
class EchoCanceller;
}

namespace brisvale::capture::pulse {

class PulseMicrophone final : public MicrophoneInput, private PulseRecordStream::Listener {
public:
    static constexpr double kMaxQueuedSeconds = PulseRecordStream::kMaxQueuedSeconds;
    static constexpr double kServerBufferSeconds = 40.0;
    // While the echo canceller runs, the microphone's audio and what plays
    // arrive in pieces of this length, a whole number of the canceller's
    // 10 ms frames (see startEchoCancellation()).
    static constexpr double kCancellerBufferSeconds = 0.04;
    // How long to wait between attempts to reach a server that went away, and
    // before opening again a stream that never ran.
    static constexpr std::uint64_t kReconnectMicroseconds = 1'000'000;

    PulseMicrophone(std::shared_ptr<PulseConnection> connection, runtime::Scheduler& scheduler);
    ~PulseMicrophone() override;

    // Records the wish; the server's echo canceller is used when it offers one
    // for the chosen source, or when that source is itself echo-cancelled.
    // Whether it is in use is known once the format is read.
    bool setVoiceProcessingEnabled(bool enabled) override;
    bool isVoiceProcessingEnabled() const override;
    runtime::Async<> selectDevice(InputDevice device) override;
    // Also throws InputSourceError when the default input is not a microphone
    // (only a monitor of the speakers, or nothing at all).
    runtime::Async<std::optional<media::AudioFormat>> outputFormat() override;
    void installTap(std::uint32_t bufferFrames, const media::AudioFormat& format, TapBlock block) override;
    void removeTap() override;
    void setOverrunHandler(std::function<void()> handler) override;
    void prepare() override {}
    runtime::Async<> start() override;
    void stop() override;

private:
    struct Resolved {
        std::string sourceName;
        pa_sample_spec sampleSpec{};
        pa_channel_map channelMap{};
        bool echoCancelled = false;
        // A canceller of the server's, found through the stream that feeds it
        // (PipeWire names no master), for the source wanted: what follows the
        // source records it again.
        std::string linkedCanceller;
        std::string linkedCancellerMaster;  // the source it reads from
    };
    runtime::Async<Resolved> resolve();
    // The recorded format (the tap's), or none when a run is under way already.
    runtime::Async<std::optional<Resolved>> startRecording(Resolved resolved);
    // True when the echo canceller runs on this run's audio.
    runtime::Async<bool> startEchoCancellation(Resolved resolved);

    // On the tap queue:
    void installCanceller(std::shared_ptr<voice::EchoCanceller> canceller);
    // What plays, for the canceller: given at once, or, while the microphone's
    // audio waits to be delivered, kept for the heard frames it pairs with.
    void playedArrived(std::span<const float> played);
    // Gives the canceller the next piece of what played that has come; false
    // when none has.
    bool feedPlayed();
    void feedAllPlayed();
    void deliverPending();
    void deliverStaged(std::uint32_t count);
    // Adds to what waits for a whole tap buffer, and delivers every whole one.
    void stageAndDeliver(const std::vector<std::int16_t>& samples);
    void finishDelivery();
    // After what plays was recorded anew: a fresh canceller, once the old one
    // has given out everything it held.
    void startCancellerOver(int rate, std::uint32_t channels, int playedRate);

    // On the main loop's thread, with its lock held:
    // Opens the stream of this run; starts with the stream and follows its
    // answer through done, or says at once why it cannot.
    void beginRecording(const Resolved& resolved, const std::optional<InputDevice>& selected, bool echoWanted,
                        PulseRecordStream::StartHandler done);
    std::unique_ptr<PulseRecordStream> openStream(const std::string& sourceName);
    void recorded(PulseRecordStream& stream, std::vector<std::byte> bytes) override;
    void stateChanged(PulseRecordStream& stream, pa_stream_state_t state) override;
    void onChange(PulseConnection::Change change);
    void refresh();
    void follow(const std::vector<SourceRecord>& sources, const std::string& defaultSource);
    void reconnectLater();
    // Opens the stream again, a moment later, when the one opened never ran.
    void reopenLater();

    std::shared_ptr<PulseConnection> connection_;
    runtime::Scheduler& scheduler_;

    mutable std::mutex mutex_;  // guards the members up to tapQueue_
    bool voiceProcessingWanted_ = false;
    std::optional<InputDevice> selected_;
    std::optional<Resolved> resolved_;
    std::uint32_t tapFrames_ = 1024;
    std::shared_ptr<TapBlock> tap_;
    std::optional<media::AudioFormat> tapFormat_;  // what the tap asked for
    std::function<void()> overrun_;
    bool overrunReported_ = false;
    // Handed from the main loop's thread to the tap queue.
    BoundedChunkQueue<std::int16_t> pending_;  // interleaved samples
    bool deliveryPosted_ = false;
    std::shared_ptr<runtime::Queue> tapQueue_;  // while running
    // The echo canceller's reference, kept until the tap queue has run its audio.
    std::shared_ptr<PulseSystemAudioStream> playedReference_;
    std::shared_future<void> stopDelivered_;  // the delivery that the last stop from outside the tap awaits
    bool echoCancelling_ = false;

    // Set by start() before the run's first delivery, then used on the tap queue only:
    std::uint32_t runChannels_ = 1;
    std::uint32_t runFrames_ = 1024;
    std::optional<media::AudioFormat> runFormat_;
    std::vector<std::int16_t> staged_;
    std::shared_ptr<media::PcmBuffer> tapBuffer_;  // the tap's buffer, filled anew for each delivery
    std::shared_ptr<voice::EchoCanceller> canceller_;  // installed on the tap queue
    // Played audio that came while heard audio waited, in the order it came.
    // Given to the canceller as the heard frames need it: after a stall both
    // streams' backlogs wait on the tap queue, and the heard one delivered
    // first would otherwise find nothing played to pair with.
    std::deque<std::vector<float>> playedWaiting_;
    bool deliveringHeard_ = false;

    // Guarded by the main-loop lock:
    std::unique_ptr<PulseRecordStream> stream_;
    std::string streamSource_;  // what stream_ records
    std::optional<Resolved> recording_;  // the format of the run and the wishes it follows
    std::optional<std::string> wantedDevice_;
    bool echoWanted_ = false;
    std::string linkedCanceller_;  // see Resolved
    std::string linkedCancellerMaster_;
    // While the echo canceller runs: the microphone stream's fragment, a whole
    // number of the canceller's frames (0: one tap buffer).
    std::uint32_t cancellerFragmentFrames_ = 0;
    bool following_ = false;
    bool stopRequested_ = false;
    int observer_ = 0;
    OperationPtr query_;
    std::string listedDefault_;  // the answers of the query under way
    std::vector<SourceRecord> listed_;
    pa_time_event* retryTimer_ = nullptr;
    pa_time_event* reopenTimer_ = nullptr;
    // Handlers that may outlive this object (a connection attempt) hold it weakly.
    std::shared_ptr<PulseMicrophone*> self_;
};

}  // namespace brisvale::capture::pulse
