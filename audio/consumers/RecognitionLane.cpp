#include "consumers/RecognitionLane.h"

#include "protocol/CaptureError.h"
#include "protocol/Emit.h"
#include "protocol/Events.h"

#include <algorithm>
#include <utility>

namespace brisvale::consumers {

RecognitionLane::RecognitionLane(SpeechService& service, runtime::Scheduler& scheduler, std::string language,
                                 std::string speaker, std::vector<std::string> phrases, media::FailureHandler failed)
    : scheduler_(scheduler), speaker_(std::move(speaker)), phrases_(std::move(phrases)), failed_(std::move(failed)) {
    auto recognizer = service.recognizer(language);
    // A missing recognizer is reported like one without on-device support, so the availability
    // check below can rely on a non-null pointer.
    if (!recognizer || !recognizer->supportsOnDeviceRecognition()) {
        throw CaptureError("This computer cannot transcribe " + language +
                           " with on-device speech recognition. Choose an available Audio language in the app. "
                           "Your Output language can stay unchanged.");
    }
    if (!recognizer->isAvailable()) {
        throw CaptureError("Speech recognition is currently unavailable for " + language +
                           ". Check that the pocketsphinx-en-us package and brisvale's speech module are "
                           "installed.");
    }
    recognizer_ = std::move(recognizer);
}

RecognitionLane::~RecognitionLane() {
    // Normally stop() has already retired everything; this covers a lane that is
    // dropped while running.
    rotation_.cancel();
    // No lock is taken here: timers and result handlers hold the lane weakly, so once the last
    // owner is gone none of them can enter a method.
    forceRotation_.cancel();
    silenceTimer_.cancel();
    if (request_) request_->endAudio();
    if (task_) task_->cancel();
}

namespace {

std::vector<RecognizedWord> wordsOf(const RecognitionResult& result) {
    std::vector<RecognizedWord> words;
    words.reserve(result.segments.size());
    for (const auto& segment : result.segments) {
        RecognizedWord word{{segment.location, segment.length}, segment.timestamp, std::nullopt};
        // A segment without a duration gets no end rather than an end equal to its start. With
        // timestamp 1.2 and duration 0.3 the word ends at 1.5.
        if (segment.duration > 0) word.end = segment.timestamp + segment.duration;
        words.push_back(word);
    }
    return words;
}

}  // namespace

// Wraps work for the scheduler so that a queued item does not keep the lane alive. While the work
// runs, the locked pointer does, so the lane cannot be destroyed halfway through.
template <typename Work>
std::function<void()> RecognitionLane::weakly(Work work) {
    return [lane = weak_from_this(), work = std::move(work)] {
        if (auto strong = lane.lock()) work(*strong);
    };
}

runtime::Async<> RecognitionLane::start() {
    startRecognition();
    co_return;
}

runtime::Async<> RecognitionLane::stop() {
    // The recogniser first decodes everything captured before the stop, at full
    // speed; its last words come as final text before the lane falls silent.
    if (auto draining = beginDrain()) co_await drain(std::move(*draining));
    stopRecognition();
}

void RecognitionLane::startRecognition() {
    std::unique_lock lock(mutex_);
    // Must be set before the request begins: startRequest() keeps the new task only while the lane
    // is active.
    active_ = true;
    beginRequest(lock, "startup");
}

// Returns with the lock released, so a caller must not touch guarded state after this call.
void RecognitionLane::beginRequest(std::unique_lock<std::mutex>& lock, const char* reason, bool settledOnly) {
    auto change = changeRequestLocked(reason, settledOnly);
    // Emitted before the lock is released, so that a stop() racing with this
    // restart cannot finish (and let "stopped" out) before them.
    announceLocked(change);
    lock.unlock();
    startRequest(std::move(change));
}

RecognitionLane::RequestChange RecognitionLane::changeRequestLocked(const char* reason, bool settledOnly) {
    RequestChange change;
    change.reason = reason;
    change.outgoingRequest = std::move(request_);
    change.outgoingTask = std::move(task_);
    // Words heard without what follows them may still change: where the
    // recogniser can decode them again with the next request, they wait for it.
    if (settledOnly && change.outgoingTask && change.outgoingTask->handsOnUntakenWords() && settledSeconds_ &&
        transcript_.canCommitSettled()) {
        change.committedText = transcript_.commitSettled(*settledSeconds_);
        change.keepWordsAfter = transcript_.committedEnd().value_or(0.0);
    } else {
        // Where the recogniser hands on what its caller did not take, it hears
        // where the words taken here end: a result on its way as the request
        // changes (delivered on its thread while a timer acts here) is decoded
        // again by the next task instead of being used up unseen.
        const bool takenEndKnown =
            transcript_.hasPending() ? transcript_.canCommitSettled() : transcript_.committedEnd().has_value();
        change.committedText = transcript_.commit();
        if (takenEndKnown && change.outgoingTask && change.outgoingTask->handsOnUntakenWords()) {
            change.keepWordsAfter = transcript_.committedEnd();
        }
    }
    change.generation = ++generation_;
    transcript_ = DictationTranscript();

    silenceTimer_.cancel();
    silenceTimer_ = {};
    rotation_.cancel();
    forceRotation_.cancel();
    rotationDue_ = false;
    appendedSeconds_ = 0;
    taskFailed_ = false;
    decodedSeconds_.reset();
    firstDecodedSeconds_.reset();
    stableAt_.reset();
    forceRotationAt_.reset();
    settledSeconds_.reset();
    rotation_ = postTimerLocked(kRotationInterval, &RecognitionLane::requestRotation);

    RequestOptions options;
    options.requiresOnDeviceRecognition = true;
    options.shouldReportPartialResults = true;
    options.taskHint = 1;
    options.contextualStrings = phrases_;
    // Made under the lock, so that the audio appended from here on goes to it.
    request_ = recognizer_->makeRequest(options);
    ++tasksStarting_;
    change.request = request_;
    return change;
}

void RecognitionLane::announceLocked(const RequestChange& change) const {
    if (change.committedText) emitFinal(*change.committedText);
    protocol::emit(protocol::events::recognizerStarted(speaker_, change.reason));
}

void RecognitionLane::startRequest(RequestChange change) {
    // The outgoing task is cancelled, not finished: its pending text was committed
    // with the change, and its late results are ignored by generation. Cancelled
    // before its audio ends, so that the recogniser hands what it has not
    // decoded to the next task rather than finishing it for a retired one.
    if (change.outgoingTask) {
        if (change.keepWordsAfter) {
            change.outgoingTask->cancelKeepingWordsAfter(*change.keepWordsAfter);
        } else {
            change.outgoingTask->cancel();
        }
    }
    if (change.outgoingRequest) change.outgoingRequest->endAudio();

    std::weak_ptr<RecognitionLane> weakLane = weak_from_this();
    auto newTask = recognizer_->startTask(
        change.request, [weakLane, requestGeneration = change.generation](const RecognitionResult* result,
                                                                          const RecognitionError* error) {
            if (auto lane = weakLane.lock()) lane->handleResult(requestGeneration, result, error);
        });

    bool current = false;
    {
        std::lock_guard lock(mutex_);
        current = isCurrentLocked(change.generation);
        if (current) task_ = std::move(newTask);
        --tasksStarting_;
    }
    taskStarted_.notify_all();
    // The lane was stopped, or another request began, while the task started.
    if (!current && newTask) newTask->cancel();
}

runtime::WorkHandle RecognitionLane::postTimerLocked(runtime::Duration delay,
                                                     void (RecognitionLane::*work)(Generation, double)) {
    // Generation and audio count are captured at arming time: the first lets the item recognise
    // that it is stale, the second shows how much audio came while it waited.
    return scheduler_.mainQueue().postAfter(
        delay, weakly([work, requestGeneration = generation_, appended = appendedSeconds_](RecognitionLane& lane) {
            (lane.*work)(requestGeneration, appended);
        }));
}

bool RecognitionLane::audioDecidesLocked(double appendedWhenArmed, runtime::Duration delay) const {
    // For the 10 s delay, 5 s of new audio are enough to leave the decision to the decoded
    // position; for the 2 s delay it is 1 s. Until a decoded position has been reported, the clock
    // decides.
    return timedByAudio_ && appendedSeconds_ - appendedWhenArmed >= runtime::seconds(delay) / 2;
}

void RecognitionLane::requestRotation(Generation requestGeneration, double appendedWhenArmed) {
    std::unique_lock lock(mutex_);
    if (!isCurrentLocked(requestGeneration)) return;
    if (audioDecidesLocked(appendedWhenArmed, kRotationInterval)) {
        // Armed again rather than dropped, with the current audio count, so that the clock can
        // still rotate the request if audio stops during the next interval.
        rotation_ = postTimerLocked(kRotationInterval, &RecognitionLane::requestRotation);
        return;
    }
    requestRotationLocked(lock);
}

void RecognitionLane::requestRotationLocked(std::unique_lock<std::mutex>& lock) {
    // The decoded position can lead here before the clock item fires, so that item is cancelled to
    // keep it from asking for the same rotation again.
    rotation_.cancel();
    if (transcript_.hasPending()) {
        // Pending text postpones the rotation: commitStableTextLocked() carries it out once the
        // text settles. If the text keeps changing, the forced rotation ends the wait; decoded at
        // 46.0 s, it falls due at 56.0 s.
        rotationDue_ = true;
        if (decodedSeconds_) forceRotationAt_ = *decodedSeconds_ + runtime::seconds(kForcedRotationDelay);
        forceRotation_ = postTimerLocked(kForcedRotationDelay, &RecognitionLane::forceRotation);
    } else {
        beginRequest(lock, "rotation");
    }
}

void RecognitionLane::forceRotation(Generation requestGeneration, double appendedWhenArmed) {
    std::unique_lock lock(mutex_);
    if (!isCurrentLocked(requestGeneration)) return;
    if (audioDecidesLocked(appendedWhenArmed, kForcedRotationDelay)) {
        forceRotation_ = postTimerLocked(kForcedRotationDelay, &RecognitionLane::forceRotation);
        return;
    }
    beginRequest(lock, "rotation", true);
}

void RecognitionLane::restartIfCurrent(Generation requestGeneration, const char* reason) {
    std::unique_lock lock(mutex_);
    // If a rotation or a stop came between posting and running, the generation has moved on and
    // nothing happens, so one request is not replaced twice.
    if (isCurrentLocked(requestGeneration)) beginRequest(lock, reason);
}

// The hand-over happens under the lock (see the threading rule): the request
// only queues the buffer, and a request that is being replaced gets none after
// its endAudio.
void RecognitionLane::append(std::shared_ptr<const media::PcmBuffer> buffer) {
    std::lock_guard lock(mutex_);
    // request_ is empty before the start, after a stop and during a drain, so buffers arriving
    // then are dropped.
    if (!request_ || !buffer) return;
    // 4800 frames at 48000 Hz add 0.1 s. A buffer with no valid rate adds no time but is still
    // handed on. The format is read before the move below gives the buffer away.
    if (buffer->format().sampleRate > 0) appendedSeconds_ += buffer->frameLength() / buffer->format().sampleRate;
    request_->append(std::move(buffer));
}

void RecognitionLane::append(const media::SampleBuffer& buffer) {
    std::lock_guard lock(mutex_);
    if (!request_) return;
    if (buffer.format && buffer.format->sampleRate > 0) {
        appendedSeconds_ += static_cast<double>(buffer.sampleCount()) / buffer.format->sampleRate;
    }
    request_->append(buffer);
}

void RecognitionLane::stopRecognition() {
    std::shared_ptr<RecognitionRequest> stoppedRequest;
    std::shared_ptr<RecognitionTask> stoppedTask;
    std::optional<std::string> committed;
    {
        std::lock_guard lock(mutex_);
        active_ = false;
        draining_ = false;
        drainLimit_.cancel();
        finishDrainLocked(true);
        ++generation_;
        stoppedRequest = std::move(request_);
        stoppedTask = std::move(task_);
        committed = transcript_.commit();
        transcript_ = DictationTranscript();
        // Cancelling only flags the items, so it is done here, where the handles
        // are guarded; an item that is already running finds the lane inactive.
        silenceTimer_.cancel();
        silenceTimer_ = {};
        rotation_.cancel();
        rotation_ = {};
        forceRotation_.cancel();
        forceRotation_ = {};
        rotationDue_ = false;
    }
    if (stoppedTask) stoppedTask->cancel();
    if (stoppedRequest) stoppedRequest->endAudio();
    if (committed) emitFinal(*committed);
}

std::optional<RecognitionLane::Drain> RecognitionLane::beginDrain() {
    std::unique_lock lock(mutex_);
    // A task being started (on the recogniser's thread, after a result) holds
    // the audio from its request on, and what the task before it had not yet
    // decoded: the stop drains it once it exists. Starting one takes no time.
    taskStarted_.wait(lock, [this] { return tasksStarting_ == 0; });
    if (!active_ || draining_ || !task_ || taskFailed_ || !task_->finishesAfterEndAudio()) return std::nullopt;
    draining_ = true;
    // No new request, commit or rotation from here on: the last result ends it all.
    silenceTimer_.cancel();
    silenceTimer_ = {};
    rotation_.cancel();
    forceRotation_.cancel();
    rotationDue_ = false;
    return Drain{std::move(request_), generation_};
}

void RecognitionLane::finishDrainLocked(bool finished) {
    if (drainDone_) std::exchange(drainDone_, nullptr)(finished);
}

runtime::Async<> RecognitionLane::drain(Drain drain) {
    std::function<void(std::function<void(bool)>)> wait = [self = shared_from_this(),
                                                           drain](std::function<void(bool)> done) {
        {
            std::lock_guard lock(self->mutex_);
            if (self->active_ && self->draining_ && self->generation_ == drain.generation) {
                self->drainDone_ = std::move(done);
                self->drainLimit_ = self->scheduler_.mainQueue().postAfter(
                    kStopDrainLimit, [weak = std::weak_ptr<RecognitionLane>(self)] {
                        if (auto lane = weak.lock()) {
                            std::lock_guard limitLock(lane->mutex_);
                            lane->finishDrainLocked(false);
                        }
                    });
            }
        }
        // The audio ends only once the lane waits, so that the last result cannot come before.
        if (drain.request) drain.request->endAudio();
        if (done) done(true);  // the lane was stopped meanwhile
    };
    // The exit deadline of a stop waits for these last words while the host reads.
    const protocol::FinalOutputHold hold;
    const bool finished = co_await runtime::awaitCompletion<bool>(std::move(wait));
    if (!finished && failed_) {
        failed_(inputName() + " transcription ended with audio not transcribed: the recognizer was still behind when the " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(kStopDrainLimit).count()) +
                " s allowed for a stop ran out.");
    }
}


void RecognitionLane::handleResult(Generation requestGeneration, const RecognitionResult* result,
                                   const RecognitionError* error) {
    const bool noSpeech = error && error->domain == kAssistantErrorDomain && error->code == kNoSpeechErrorCode;
    bool finished = false;
    {
        std::unique_lock lock(mutex_);
        if (!active_ || generation_ != requestGeneration) return;
        if (draining_) {
            // The stop waits for the last result: it takes every word. A
            // no-speech report does not end the wait (the recogniser still
            // decodes the ended audio, which may hold speech further on); a
            // failure does, and is reported.
            if (result) transcript_.update(result->text, wordsOf(*result));
            if (!error || noSpeech) {
                if (result ? result->isFinal : !noSpeech) {
                    if (result) commitPending();
                    finishDrainLocked(true);
                }
                return;
            }
            // Reported before the wait ends, so that "error" comes before "stopped".
            taskFailed_ = true;
            lock.unlock();
            if (failed_) failed_(failureMessage(*error));
            lock.lock();
            if (draining_ && generation_ == requestGeneration) finishDrainLocked(true);
            return;
        }
        if (error && !noSpeech) taskFailed_ = true;  // it finishes nothing more: a stop does not wait for it
        if (result) {
            if (result->decodedSeconds) {
                timedByAudio_ = true;
                if (!firstDecodedSeconds_) firstDecodedSeconds_ = *result->decodedSeconds;
                decodedSeconds_ = std::max(decodedSeconds_.value_or(0.0), *result->decodedSeconds);
            }
            settledSeconds_ = result->settledSeconds;
            const auto changed = transcript_.update(result->text, wordsOf(*result));
            if (result->isFinal) {
                commitPending();
                finished = true;
            } else {
                if (changed) {
                    silenceTimer_.cancel();
                    silenceTimer_ = {};
                    stableAt_.reset();
                    if (!changed->empty()) {
                        silenceTimer_ = postTimerLocked(kStableTextDelay, &RecognitionLane::commitStableText);
                        if (decodedSeconds_) stableAt_ = *decodedSeconds_ + runtime::seconds(kStableTextDelay);
                    }
                    protocol::emit(protocol::events::transcript(speaker_, *changed, false));
                }
                followAudioTimeLineLocked(lock);
            }
        }
    }

    if (finished) {
        scheduler_.mainQueue().post(
            weakly([requestGeneration](RecognitionLane& lane) { lane.restartIfCurrent(requestGeneration, "finished"); }));
        return;
    }
    if (!error) return;
    if (noSpeech) {
        scheduler_.mainQueue().postAfter(
            kNoSpeechRestartDelay,
            weakly([requestGeneration](RecognitionLane& lane) { lane.restartIfCurrent(requestGeneration, "no-speech"); }));
        return;
    }
    if (failed_) failed_(failureMessage(*error));
}

void RecognitionLane::followAudioTimeLineLocked(std::unique_lock<std::mutex>& lock) {
    if (!decodedSeconds_) return;
    const double decoded = *decodedSeconds_;
    // At most one step is taken per result, since each may release the lock. Stable text goes
    // first because its commit also carries out a rotation that is due. With a first position of
    // 3.0, the rotation falls due at 48.0.
    if (stableAt_ && decoded >= *stableAt_) {
        commitStableTextLocked(lock);
    } else if (!rotationDue_ && decoded - firstDecodedSeconds_.value_or(0.0) >= runtime::seconds(kRotationInterval)) {
        requestRotationLocked(lock);
    } else if (rotationDue_ && forceRotationAt_ && decoded >= *forceRotationAt_) {
        beginRequest(lock, "rotation", true);
    }
}

void RecognitionLane::commitStableText(Generation requestGeneration, double appendedWhenArmed) {
    std::unique_lock lock(mutex_);
    if (!isCurrentLocked(requestGeneration)) return;
    // While enough audio flows, stableAt_ decides. A recogniser running late may not have decoded
    // the words that follow, and committing by the clock would cut the text early.
    if (audioDecidesLocked(appendedWhenArmed, kStableTextDelay)) {
        silenceTimer_ = postTimerLocked(kStableTextDelay, &RecognitionLane::commitStableText);
        return;
    }
    commitStableTextLocked(lock);
}

void RecognitionLane::commitStableTextLocked(std::unique_lock<std::mutex>& lock) {
    silenceTimer_.cancel();
    silenceTimer_ = {};
    stableAt_.reset();
    // When the transcript can separate committed words from later ones, the request goes on and
    // only a rotation already due replaces it. Otherwise a new request is needed, and
    // changeRequestLocked() does the commit.
    if (transcript_.canCommitWithoutRestart()) {
        commitPending();
        if (rotationDue_) beginRequest(lock, "rotation");
    } else {
        beginRequest(lock, "untimed-pause");
    }
}

void RecognitionLane::commitPending() {
    if (auto committed = transcript_.commit()) emitFinal(*committed);
}

void RecognitionLane::emitFinal(const std::string& text) const {
    protocol::emit(protocol::events::transcript(speaker_, text, true));
}

std::string RecognitionLane::inputName() const { return speaker_ == "me" ? "Microphone" : "System audio"; }

std::string RecognitionLane::failureMessage(const RecognitionError& error) const {
    return inputName() + " transcription failed (" + error.domain +
           " " + std::to_string(error.code) + "): " + error.description;
}

}  // namespace brisvale::consumers
