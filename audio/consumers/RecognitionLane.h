// On-device dictation of one speaker's audio: the consumer that feeds captured
// buffers to the speech service and turns its results into "transcript" events.
//
// Usage:
//   auto lane = std::make_shared<RecognitionLane>(service, scheduler, "en-US", "me", phrases,
//                                                 [](const std::string& message) { ... });
//   co_await lane->start();        // "recognizer-started" with reason "startup"
//   lane->append(buffer);          // from the capture thread, as often as audio comes
//   co_await lane->stop();         // the recogniser's last words go out as final; then silence
//
// Forced rotation: the lane moves on to a new request while its text is still
// changing. When the task hands on what its caller did not take
// (handsOnUntakenWords) and the results say which words are settled
// (settledSeconds, word durations), only the settled words are final; the rest
// comes again from the next request, decoded with the audio that follows it.
// Otherwise all pending text is final.
//
// Stopping: when the task finishes ended audio (finishesAfterEndAudio), stop()
// ends the request's audio and waits, at most kStopDrainLimit, for the final
// result, so that everything captured before the stop becomes final text;
// otherwise, and after that limit, the task is cancelled and the pending text
// is final. Audio left undecoded at the limit, and a failure during the wait,
// are reported as failures. A stop that comes while a new task is being
// started waits for it to exist, and drains it.
//
// The constructor throws CaptureError when the language cannot be recognised on
// the device or recognition is unavailable now. The lane must be owned by a
// shared_ptr before start(): its timers and result handlers hold it weakly.
//
// Time: when the service reports how far it has decoded (RecognitionResult::
// decodedSeconds), the 2 s of stable text, the 45 s rotation and the 10 s forced
// rotation are counted in decoded audio of the request, so that a recogniser
// that falls behind real time keeps delivering its text, late and in order, and
// commits and rotates where it would have on time. Otherwise, and while no
// audio comes, they are counted on the scheduler's clock.
//
// Threading rule: start(), stop() and append() may be called from any thread.
// Results arrive on the speech service's delivery queue; every delayed piece of
// work (45 s rotation, 10 s forced rotation, 2 s commit, 1 s no-speech restart,
// the restart after a final result) runs on the scheduler's main queue, which
// must be served. The service, its recognizer and the scheduler must outlive
// the lane.
//
// One lock (not recursive) guards all state. It is never held while the lane
// ends, cancels or starts work of the service (endAudio, cancel, startTask) or
// calls the failure handler: a new request is decided under the lock and the
// service is called after it is released, so a capture thread's append never
// waits behind the service. Besides the scheduler, the lane calls out under the
// lock only to
//   - hand a buffer to the current request (append), which the service
//     promises never to block on recognition work; doing it under the lock means
//     that no buffer reaches a request after its endAudio and none falls between
//     two requests;
//   - make the next request object (makeRequest), for the same reason;
//   - emit its events (emit's lock is innermost), so that the final text and
//     "recognizer-started" of a new request always come before the final text of
//     a stop() that races with it, and before whatever the caller emits after stop().
#pragma once

#include "media/AudioConsumer.h"
#include "consumers/DictationTranscript.h"
#include "consumers/SpeechService.h"
#include "runtime/Scheduler.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::consumers {

class RecognitionLane final : public media::AudioConsumer, public std::enable_shared_from_this<RecognitionLane> {
public:
    static constexpr runtime::Duration kRotationInterval = std::chrono::seconds(45);
    static constexpr runtime::Duration kForcedRotationDelay = std::chrono::seconds(10);
    static constexpr runtime::Duration kStableTextDelay = std::chrono::seconds(2);
    static constexpr runtime::Duration kNoSpeechRestartDelay = std::chrono::seconds(1);
    // How long a stop waits for the recogniser to decode what was captured
    // before it (it does so at full speed: 15 s covers minutes of backlog).
    static constexpr runtime::Duration kStopDrainLimit = std::chrono::seconds(15);

    RecognitionLane(SpeechService& service, runtime::Scheduler& scheduler, std::string language,
                    std::string speaker, std::vector<std::string> phrases, media::FailureHandler failed);
    ~RecognitionLane() override;
    RecognitionLane(const RecognitionLane&) = delete;
    RecognitionLane& operator=(const RecognitionLane&) = delete;

    const std::string& engineName() const override { return engineName_; }
    runtime::Async<> start() override;
    void append(std::shared_ptr<const media::PcmBuffer> buffer) override;
    void append(const media::SampleBuffer& buffer) override;
    runtime::Async<> stop() override;

    // The synchronous work of start() and stop(), for callers that are not coroutines.
    void startRecognition();
    void stopRecognition();

private:
    // Numbers the lane's requests: each new request and each stop takes the next
    // value, so results and work items that carry an older one are ignored.
    using Generation = std::uint64_t;

    // What beginRequest decided under the lock, for the service calls after it.
    struct RequestChange {
        Generation generation = 0;                            // of the new request
        std::shared_ptr<RecognitionRequest> request;          // the new request
        std::shared_ptr<RecognitionRequest> outgoingRequest;  // to end, if any
        std::shared_ptr<RecognitionTask> outgoingTask;        // to cancel, if any
        std::optional<std::string> committedText;             // for a final "transcript", if any
        // The outgoing task's caller took only its words that end by this point
        // (seconds on its time line); none when it took all it delivered.
        std::optional<double> keepWordsAfter;
        const char* reason = "";                              // for "recognizer-started"
    };

    // Begins a new request; the caller holds `lock` on mutex_ and has checked that
    // the lane is active. Decides and emits under the lock, releases it, then
    // calls the service.
    // With settledOnly (a forced rotation), the final text is only what the
    // recogniser has settled, where it can hand the rest on.
    void beginRequest(std::unique_lock<std::mutex>& lock, const char* reason, bool settledOnly = false);
    // Under the lock: retires the current request and makes the next one.
    RequestChange changeRequestLocked(const char* reason, bool settledOnly);
    // Under the lock: the change's final text and "recognizer-started".
    void announceLocked(const RequestChange& change) const;
    // Without the lock: ends the outgoing request, cancels its task and starts the
    // new task, keeping it only if its request is still the current one.
    void startRequest(RequestChange change);
    // Whether work of that request may still change the lane: it is current and no stop waits for it.
    bool isCurrentLocked(Generation requestGeneration) const {
        return active_ && !draining_ && generation_ == requestGeneration;
    }
    // The stop's wait for the recogniser's last result of the current request.
    struct Drain {
        std::shared_ptr<RecognitionRequest> request;  // to end
        Generation generation = 0;
    };
    // Under the lock: stops all timers and takes the request to end; none when
    // the task does not finish ended audio (or the lane is not running).
    std::optional<Drain> beginDrain();
    runtime::Async<> drain(Drain drain);
    void finishDrainLocked(bool finished);
    void requestRotation(Generation requestGeneration, double appendedWhenArmed);
    void requestRotationLocked(std::unique_lock<std::mutex>& lock);
    void forceRotation(Generation requestGeneration, double appendedWhenArmed);
    void commitStableText(Generation requestGeneration, double appendedWhenArmed);
    void commitStableTextLocked(std::unique_lock<std::mutex>& lock);
    void commitPending();
    // Under the lock: what the decoded audio of the current request has made
    // due (stable text, rotation, forced rotation); may begin a new request,
    // which releases the lock.
    void followAudioTimeLineLocked(std::unique_lock<std::mutex>& lock);
    // Whether a wall-clock item armed when the request had appendedWhenArmed
    // seconds of audio leaves its decision to the audio's time line: the
    // service reports decoded positions and audio still flows (at least half
    // of the item's delay arrived since it was armed).
    bool audioDecidesLocked(double appendedWhenArmed, runtime::Duration delay) const;
    // Posts a wall-clock item of the current request on the main queue.
    runtime::WorkHandle postTimerLocked(runtime::Duration delay,
                                        void (RecognitionLane::*work)(Generation, double));
    void handleResult(Generation requestGeneration, const RecognitionResult* result,
                      const RecognitionError* error);
    // Main-queue work that begins a new request if requestGeneration is still current.
    void restartIfCurrent(Generation requestGeneration, const char* reason);
    template <typename Work>
    std::function<void()> weakly(Work work);
    void emitFinal(const std::string& text) const;
    // "Microphone" or "System audio", as the failure messages name the input.
    std::string inputName() const;
    std::string failureMessage(const RecognitionError& error) const;

    const std::string engineName_ = "on-device-dictation";
    runtime::Scheduler& scheduler_;
    std::shared_ptr<SpeechRecognizer> recognizer_;
    const std::string speaker_;
    const std::vector<std::string> phrases_;

    std::mutex mutex_;
    std::shared_ptr<RecognitionRequest> request_;
    std::shared_ptr<RecognitionTask> task_;
    runtime::WorkHandle rotation_;
    runtime::WorkHandle forceRotation_;
    bool rotationDue_ = false;
    Generation generation_ = 0;
    DictationTranscript transcript_;
    bool active_ = false;
    runtime::WorkHandle silenceTimer_;
    const media::FailureHandler failed_;

    // The current request's audio time line. Once the service reports how far
    // it has decoded, the delays of stable text, rotation and forced rotation
    // are measured in decoded audio, so that a recogniser that runs late makes
    // the same decisions as one that keeps up; the wall-clock items then act
    // only where audio stops coming.
    bool timedByAudio_ = false;            // the service reports decoded positions
    double appendedSeconds_ = 0;           // audio handed to the current request
    std::optional<double> decodedSeconds_;  // how far the current request is decoded
    // Where its first result stood: a request's time line may begin with words
    // carried over from the one before, whose audio does not count toward its 45 s.
    std::optional<double> firstDecodedSeconds_;
    std::optional<double> stableAt_;        // decoded position at which the pending text is stable
    std::optional<double> forceRotationAt_;  // decoded position of the forced rotation
    std::optional<double> settledSeconds_;   // up to where the latest result's words are settled

    bool draining_ = false;                     // a stop waits for the last result
    std::function<void(bool)> drainDone_;       // resumes that stop, once: false when the limit ended it
    runtime::WorkHandle drainLimit_;
    bool taskFailed_ = false;  // the current task reported a failure: it finishes nothing more
    // Requests made whose tasks are still being started, outside the lock.
    int tasksStarting_ = 0;
    std::condition_variable taskStarted_;
};

}  // namespace brisvale::consumers
