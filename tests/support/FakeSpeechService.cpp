/*
 * Plays a scripted speech recogniser whose clock is the audio it is given, not real time. Each
 * appended buffer moves the recogniser's position on by its length, and the words whose end is
 * passed become a result for the request's task. Results and errors wait for the delivery delay on
 * one serial queue and then reach the task's handler. Recognisers, requests and tasks share one
 * state under one mutex; Engine works with it held, while handlers run without it. A script has to
 * be played before the audio that should speak its words.
 */
#include "support/FakeSpeechService.h"

#include "protocol/Text.h"

#include <algorithm>
#include <deque>
#include <utility>

namespace brisvale::testing {

using consumers::AuthorizationStatus;
using consumers::RecognitionError;
using consumers::RecognitionResult;
using consumers::RecognitionSegment;

namespace fake_speech {

// What one request received and what it has heard of the script so far. Guarded by Shared::mutex,
// like all the state here.
struct RequestState {
    std::vector<std::shared_ptr<const media::PcmBuffer>> pcmBuffers;
    std::vector<media::SampleBuffer> sampleBuffers;
    double audioSeconds = 0;
    int endAudioCalls = 0;
    std::size_t appendsAfterEnd = 0;
    // Scripted recognition of this request.
    std::optional<double> firstAudioPosition;
    std::vector<std::size_t> heard;  // indexes into RecognizerState::words
    // Taken from the first word heard. When false, every segment of the request's results has
    // timestamp 0.
    bool timed = true;
    bool done = false;  // reported a final result or an error
    // Words were heard before a task was attached; taskStarted() then sends them.
    bool resultWaitingForTask = false;
    // Weak because the task owns its request: a strong pointer back would keep both alive for
    // good.
    std::weak_ptr<FakeRecognitionTask> task;
};

struct ScriptWord {
    ScriptedWord word;
    bool timed = true;
    // Set on the last word of an utterance that ends with a final result; hearing it makes the
    // result final and closes the request.
    bool endsFinalUtterance = false;
};

struct RecognizerState {
    std::string locale;
    bool supportsOnDevice = true;
    bool available = true;
    std::vector<std::shared_ptr<FakeRecognitionRequest>> requests;
    std::vector<std::shared_ptr<FakeRecognitionTask>> tasks;
    // Seconds of audio appended to all requests of this recogniser together. A new request or a
    // new script does not set it back.
    double position = 0;
    std::vector<ScriptWord> words;  // ordered by end time
    // The first word whose end the audio has not reached yet. It moves on even when no request
    // could hear the word, so each word is offered once.
    std::size_t nextWord = 0;
    // Seconds without a word after which a request gets the no-speech error; 0 turns this off.
    double noSpeechTimeout = 0;
    std::function<void()> whileNextTaskStarts;
};

// The recorded requests and tasks in here point back to this object, a cycle that the service's
// destructor breaks.
struct Shared {
    std::mutex mutex;
    // The service owns the queue; a delivery that outlives the service goes nowhere.
    std::weak_ptr<runtime::Queue> deliveryQueue;
    runtime::Duration delay{};
    // What the first cancel() of a task delivers; when empty, a cancel delivers nothing.
    std::optional<RecognitionError> errorOnCancel = FakeSpeechService::cancelledError();
    bool finishesAfterEndAudio = false;
    bool handsOnUntakenWords = false;
    AuthorizationStatus status = AuthorizationStatus::Authorized;
    // Becomes the status only when an authorization request is answered on the delivery queue.
    AuthorizationStatus answer = AuthorizationStatus::Authorized;
    std::deque<RecognizerState> recognizers;  // a deque keeps references stable
};

// Makes "en_US" and "en-US" the same key. Letter case is kept, so "en-us" remains a different one.
inline std::string normalizedLocale(std::string locale) {
    std::replace(locale.begin(), locale.end(), '_', '-');
    return locale;
}

// The parts that run with Shared::mutex held.
struct Engine {
    // Must be called with the mutex held. The posted work takes the same mutex, so it has to run
    // later and not inside postAfter().
    static void send(FakeRecognitionTask& task, std::optional<RecognitionResult> result,
                     std::optional<RecognitionError> error) {
        auto queue = task.shared_->deliveryQueue.lock();
        if (!queue) return;
        // The work owns the task, so the handler stays alive until the delivery even when the
        // client has dropped the task.
        queue->postAfter(task.shared_->delay, [self = task.shared_from_this(), result = std::move(result),
                                               error = std::move(error)] {
            {
                std::lock_guard lock(self->shared_->mutex);
                // Whether the task was cancelled is read at delivery, not at sending: a result
                // sent before cancel() but delivered after it is recorded as late.
                self->deliveries_.push_back({result, error, self->cancelCalls_ > 0});
            }
            // Runs after the lock is released, so the handler may cancel the task or start
            // another. The pointers lead to values inside this work and are good only during the
            // call; the absent one is null.
            if (self->handler_) self->handler_(result ? &*result : nullptr, error ? &*error : nullptr);
        });
    }

    // Builds the whole text of the request so far, not just the new words, so each result replaces
    // the one before it.
    static RecognitionResult resultOf(const RecognizerState& recognizer, const RequestState& request, bool isFinal) {
        RecognitionResult result;
        result.isFinal = isFinal;
        for (const std::size_t index : request.heard) {
            const ScriptedWord& word = recognizer.words[index].word;
            if (!result.text.empty()) result.text += ' ';
            RecognitionSegment segment;
            // Measured after the space is added and in UTF-16 units: in "so go" the second word
            // has location 3 and length 2.
            segment.location = static_cast<std::int64_t>(text::utf16Length(result.text));
            segment.length = static_cast<std::int64_t>(text::utf16Length(word.text));
            // Script times count from the recogniser's start, result times from the request's
            // first audio. A word starting at 5.2 s in a request that began at 4.0 s gets 1.2.
            segment.timestamp = request.timed ? word.start - *request.firstAudioPosition : 0.0;
            result.text += word.text;
            result.segments.push_back(segment);
        }
        return result;
    }

    // Advances the recognizer's time line by one buffer appended to request, and
    // lets the request hear the words that ended meanwhile.
    static void hearAudio(FakeRecognitionRequest& requestObject, double seconds) {
        RecognizerState& recognizer = requestObject.shared_->recognizers[requestObject.recognizerIndex_];
        RequestState& request = *requestObject.state_;
        // Audio after endAudio() is counted as late but still moves the time line below; words
        // that end in it are lost to later requests too.
        if (request.endAudioCalls > 0) ++request.appendsAfterEnd;
        request.audioSeconds += seconds;

        const double before = recognizer.position;
        recognizer.position += seconds;
        // The position before this buffer, as the buffer's own first sample is where the request
        // starts to listen.
        if (!request.firstAudioPosition) request.firstAudioPosition = before;
        const bool listening = !request.done && request.endAudioCalls == 0;

        bool heardMore = false;
        bool isFinal = false;
        // The end is inclusive: with the position going from 1.0 to 1.5 s, a word ending at
        // exactly 1.5 is heard with this buffer. Relies on the words being sorted by end time.
        while (recognizer.nextWord < recognizer.words.size() &&
               recognizer.words[recognizer.nextWord].word.end <= recognizer.position) {
            const ScriptWord& word = recognizer.words[recognizer.nextWord];
            // A word whose start went to an earlier request is lost, as with a real engine.
            if (listening && word.word.start >= *request.firstAudioPosition) {
                if (request.heard.empty()) request.timed = word.timed;
                request.heard.push_back(recognizer.nextWord);
                heardMore = true;
                // Stays true once set, because several words may end within one buffer and they
                // share a single result.
                isFinal = isFinal || word.endsFinalUtterance;
            }
            ++recognizer.nextWord;
        }

        auto task = request.task.lock();
        if (heardMore) {
            // After a final result the request hears no more, even if no task has received that
            // result yet.
            request.done = isFinal;
            if (task) {
                send(*task, resultOf(recognizer, request, isFinal), std::nullopt);
            } else {
                request.resultWaitingForTask = true;
            }
            // A request that has just heard words cannot also time out.
            return;
        }
        // Only a request that has a task and has heard nothing can time out. With a timeout of 5 s
        // and first audio at 12.0 s, the error goes out with the buffer that reaches 17.0 s.
        // Setting done keeps it from being sent again.
        if (listening && task && request.heard.empty() && recognizer.noSpeechTimeout > 0 &&
            recognizer.position - *request.firstAudioPosition >= recognizer.noSpeechTimeout) {
            request.done = true;
            send(*task, std::nullopt, FakeSpeechService::noSpeechError());
        }
    }

    // Links the task to its request, with the mutex held by startTask(). One result with all the
    // words heard so far is sent if any were waiting.
    static void taskStarted(FakeRecognitionTask& task) {
        RecognizerState& recognizer = task.shared_->recognizers[task.request_->recognizerIndex_];
        RequestState& request = *task.request_->state_;
        request.task = task.weak_from_this();
        if (request.resultWaitingForTask) {
            request.resultWaitingForTask = false;
            send(task, resultOf(recognizer, request, request.done), std::nullopt);
        }
    }
};

}  // namespace fake_speech

using fake_speech::Engine;
using fake_speech::Shared;

// ---- FakeRecognitionRequest

FakeRecognitionRequest::FakeRecognitionRequest(std::shared_ptr<Shared> shared, std::size_t recognizerIndex,
                                               consumers::RequestOptions options)
    : shared_(std::move(shared)),
      recognizerIndex_(recognizerIndex),
      options_(std::move(options)),
      state_(std::make_unique<fake_speech::RequestState>()) {}

FakeRecognitionRequest::~FakeRecognitionRequest() = default;

void FakeRecognitionRequest::append(std::shared_ptr<const media::PcmBuffer> buffer) {
    std::lock_guard lock(shared_->mutex);
    double seconds = 0;
    // Read before the buffer is moved away below. A null buffer, or one without a sample rate, is
    // still recorded but lasts 0 s.
    if (buffer && buffer->format().sampleRate > 0) seconds = buffer->frameLength() / buffer->format().sampleRate;
    state_->pcmBuffers.push_back(std::move(buffer));
    Engine::hearAudio(*this, seconds);
}

void FakeRecognitionRequest::append(const media::SampleBuffer& buffer) {
    std::lock_guard lock(shared_->mutex);
    double seconds = 0;
    if (buffer.format && buffer.format->sampleRate > 0) {
        // 1600 samples at 16000 per second move the time line on by 0.1 s.
        seconds = static_cast<double>(buffer.sampleCount()) / buffer.format->sampleRate;
    }
    state_->sampleBuffers.push_back(buffer);
    Engine::hearAudio(*this, seconds);
}

void FakeRecognitionRequest::endAudio() {
    std::lock_guard lock(shared_->mutex);
    // Stops the request from hearing further words but delivers nothing by itself; a test that
    // wants a last result sends it through the task.
    ++state_->endAudioCalls;
}

std::vector<std::shared_ptr<const media::PcmBuffer>> FakeRecognitionRequest::pcmBuffers() const {
    std::lock_guard lock(shared_->mutex);
    return state_->pcmBuffers;
}

std::vector<media::SampleBuffer> FakeRecognitionRequest::sampleBuffers() const {
    std::lock_guard lock(shared_->mutex);
    return state_->sampleBuffers;
}

double FakeRecognitionRequest::audioSeconds() const {
    std::lock_guard lock(shared_->mutex);
    return state_->audioSeconds;
}

int FakeRecognitionRequest::endAudioCalls() const {
    std::lock_guard lock(shared_->mutex);
    return state_->endAudioCalls;
}

std::size_t FakeRecognitionRequest::appendsAfterEnd() const {
    std::lock_guard lock(shared_->mutex);
    return state_->appendsAfterEnd;
}

// ---- FakeRecognitionTask

FakeRecognitionTask::FakeRecognitionTask(std::shared_ptr<Shared> shared,
                                         std::shared_ptr<FakeRecognitionRequest> request,
                                         consumers::ResultHandler handler)
    : shared_(std::move(shared)), request_(std::move(request)), handler_(std::move(handler)) {}

void FakeRecognitionTask::cancel() {
    std::lock_guard lock(shared_->mutex);
    // Only the first cancel delivers the error; later ones are just counted. Deliveries already on
    // the queue are not withdrawn and arrive marked as cancelled.
    if (++cancelCalls_ == 1 && shared_->errorOnCancel) Engine::send(*this, std::nullopt, shared_->errorOnCancel);
}

// Lets a test deliver a result or error of its own. It bypasses the script, so the request is not
// marked as done and can still hear words.
void FakeRecognitionTask::send(std::optional<RecognitionResult> result, std::optional<RecognitionError> error) {
    std::lock_guard lock(shared_->mutex);
    Engine::send(*this, std::move(result), std::move(error));
}

bool FakeRecognitionTask::finishesAfterEndAudio() const {
    // Reports the service-wide setting, read at each call, so a change also applies to tasks that
    // are already running.
    std::lock_guard lock(shared_->mutex);
    return shared_->finishesAfterEndAudio;
}

bool FakeRecognitionTask::handsOnUntakenWords() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->handsOnUntakenWords;
}

void FakeRecognitionTask::cancelKeepingWordsAfter(double seconds) {
    {
        std::lock_guard lock(shared_->mutex);
        // Stored before the cancel, in a block of its own, because cancel() locks the same mutex,
        // which is not recursive.
        keptWordsAfter_ = seconds;
    }
    cancel();
}

std::optional<double> FakeRecognitionTask::keptWordsAfter() const {
    std::lock_guard lock(shared_->mutex);
    return keptWordsAfter_;
}

bool FakeRecognitionTask::isCancelled() const {
    std::lock_guard lock(shared_->mutex);
    return cancelCalls_ > 0;
}

int FakeRecognitionTask::cancelCalls() const {
    std::lock_guard lock(shared_->mutex);
    return cancelCalls_;
}

std::vector<FakeRecognitionTask::Delivery> FakeRecognitionTask::deliveries() const {
    std::lock_guard lock(shared_->mutex);
    return deliveries_;
}

// ---- FakeRecognizer

FakeRecognizer::FakeRecognizer(std::shared_ptr<Shared> shared, std::size_t index)
    : shared_(std::move(shared)), index_(index) {}

bool FakeRecognizer::supportsOnDeviceRecognition() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recognizers[index_].supportsOnDevice;
}

bool FakeRecognizer::isAvailable() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recognizers[index_].available;
}

void FakeRecognizer::setSupportsOnDevice(bool supported) {
    std::lock_guard lock(shared_->mutex);
    shared_->recognizers[index_].supportsOnDevice = supported;
}

void FakeRecognizer::setAvailable(bool available) {
    std::lock_guard lock(shared_->mutex);
    shared_->recognizers[index_].available = available;
}

std::shared_ptr<consumers::RecognitionRequest> FakeRecognizer::makeRequest(const consumers::RequestOptions& options) {
    auto request = std::make_shared<FakeRecognitionRequest>(shared_, index_, options);
    std::lock_guard lock(shared_->mutex);
    // The record keeps the request alive for inspection until the service is destroyed, even when
    // the client has let it go.
    shared_->recognizers[index_].requests.push_back(request);
    return request;
}

std::shared_ptr<consumers::RecognitionTask> FakeRecognizer::startTask(
    std::shared_ptr<consumers::RecognitionRequest> request, consumers::ResultHandler handler) {
    auto fakeRequest = std::dynamic_pointer_cast<FakeRecognitionRequest>(std::move(request));
    // A null request, or one that is not of this fake's own type, starts no task.
    if (!fakeRequest) return nullptr;
    auto task = std::make_shared<FakeRecognitionTask>(shared_, std::move(fakeRequest), std::move(handler));
    std::function<void()> whileStarting;
    {
        std::lock_guard lock(shared_->mutex);
        // Taking the hook out makes it run for one start only.
        whileStarting = std::exchange(shared_->recognizers[index_].whileNextTaskStarts, nullptr);
    }
    // Runs without the lock and before the task is linked, so the hook may append audio. Words
    // heard then find no task and wait in the request until taskStarted() sends them.
    if (whileStarting) whileStarting();
    std::lock_guard lock(shared_->mutex);
    // Recording and linking happen under one lock, so no append can fall between them and miss the
    // task.
    shared_->recognizers[index_].tasks.push_back(task);
    Engine::taskStarted(*task);
    return task;
}

void FakeRecognizer::whileNextTaskStarts(std::function<void()> work) {
    std::lock_guard lock(shared_->mutex);
    shared_->recognizers[index_].whileNextTaskStarts = std::move(work);
}

// Replaces the earlier script and its timeout. Word times are on the recogniser's whole time line,
// not relative to this call.
void FakeRecognizer::playScript(SpeechScript script) {
    std::vector<fake_speech::ScriptWord> words;
    for (auto& utterance : script.utterances) {
        for (std::size_t i = 0; i < utterance.words.size(); ++i) {
            const bool last = i + 1 == utterance.words.size();
            // Only the last word can close the utterance: of three words with endsWithFinalResult
            // set, the third makes the result final.
            words.push_back({std::move(utterance.words[i]), utterance.timed, last && utterance.endsWithFinalResult});
        }
    }
    // hearAudio() walks the words with one cursor and stops at the first that has not ended, so
    // they must be in order of end time. Words with equal ends keep their script order.
    std::stable_sort(words.begin(), words.end(),
                     [](const auto& a, const auto& b) { return a.word.end < b.word.end; });
    std::lock_guard lock(shared_->mutex);
    auto& recognizer = shared_->recognizers[index_];
    recognizer.words = std::move(words);
    recognizer.noSpeechTimeout = script.noSpeechTimeout;
    recognizer.nextWord = 0;
    // Words that ended in audio already played are skipped, or the next buffer would bring them up
    // late. At position 3.0 a word ending at 3.0 is skipped and one ending at 3.1 stays.
    while (recognizer.nextWord < recognizer.words.size() &&
           recognizer.words[recognizer.nextWord].word.end <= recognizer.position) {
        ++recognizer.nextWord;
    }
}

std::vector<std::shared_ptr<FakeRecognitionRequest>> FakeRecognizer::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recognizers[index_].requests;
}

std::vector<std::shared_ptr<FakeRecognitionTask>> FakeRecognizer::tasks() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recognizers[index_].tasks;
}

std::shared_ptr<FakeRecognitionTask> FakeRecognizer::latestTask() const {
    std::lock_guard lock(shared_->mutex);
    const auto& tasks = shared_->recognizers[index_].tasks;
    return tasks.empty() ? nullptr : tasks.back();
}

double FakeRecognizer::audioPosition() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->recognizers[index_].position;
}

// ---- FakeSpeechService

FakeSpeechService::FakeSpeechService(runtime::Scheduler& scheduler, runtime::Duration deliveryDelay)
    : shared_(std::make_shared<Shared>()), deliveryQueue_(scheduler.makeSerialQueue("brisvale.speech-delivery")) {
    std::lock_guard lock(shared_->mutex);
    // A weak reference: the service's own member keeps the queue alive, and send() does nothing
    // once it is gone.
    shared_->deliveryQueue = deliveryQueue_;
    shared_->delay = deliveryDelay;
}

FakeSpeechService::~FakeSpeechService() {
    // Recorded tasks and requests refer back to the shared state: let them go.
    std::vector<std::shared_ptr<FakeRecognitionRequest>> requests;
    // Both lists live outside the lock's block, so the objects are destroyed after the mutex is
    // released; a handler's captured objects may then use the fake while they are torn down.
    std::vector<std::shared_ptr<FakeRecognitionTask>> tasks;
    {
        std::lock_guard lock(shared_->mutex);
        for (auto& recognizer : shared_->recognizers) {
            std::move(recognizer.requests.begin(), recognizer.requests.end(), std::back_inserter(requests));
            std::move(recognizer.tasks.begin(), recognizer.tasks.end(), std::back_inserter(tasks));
            recognizer.requests.clear();
            recognizer.tasks.clear();
        }
    }
}

std::shared_ptr<FakeRecognizer> FakeSpeechService::addRecognizer(const std::string& locale, bool supportsOnDevice,
                                                                 bool available) {
    std::lock_guard lock(shared_->mutex);
    auto& state = shared_->recognizers.emplace_back();
    state.locale = fake_speech::normalizedLocale(locale);
    state.supportsOnDevice = supportsOnDevice;
    state.available = available;
    // The recogniser is a handle on an index, not on the state itself. Both lists grow together
    // under this lock, so the same index means the same recogniser in each.
    auto recognizer = std::make_shared<FakeRecognizer>(shared_, shared_->recognizers.size() - 1);
    recognizers_.push_back(recognizer);
    return recognizer;
}

std::shared_ptr<FakeRecognizer> FakeSpeechService::fakeRecognizer(const std::string& locale) const {
    const std::string wanted = fake_speech::normalizedLocale(locale);
    std::lock_guard lock(shared_->mutex);
    for (std::size_t i = 0; i < recognizers_.size(); ++i) {
        // The first match wins when a locale was added twice.
        if (shared_->recognizers[i].locale == wanted) return recognizers_[i];
    }
    return nullptr;
}

void FakeSpeechService::setAuthorizationStatus(AuthorizationStatus status) {
    std::lock_guard lock(shared_->mutex);
    shared_->status = status;
}

void FakeSpeechService::setAuthorizationAnswer(AuthorizationStatus answer) {
    std::lock_guard lock(shared_->mutex);
    shared_->answer = answer;
}

void FakeSpeechService::setDeliveryDelay(runtime::Duration delay) {
    std::lock_guard lock(shared_->mutex);
    // Applies to what is sent from now on; deliveries already posted keep the delay they were
    // posted with.
    shared_->delay = delay;
}

void FakeSpeechService::setErrorOnCancel(std::optional<RecognitionError> error) {
    std::lock_guard lock(shared_->mutex);
    shared_->errorOnCancel = std::move(error);
}

void FakeSpeechService::setFinishesAfterEndAudio(bool finishes) {
    std::lock_guard lock(shared_->mutex);
    shared_->finishesAfterEndAudio = finishes;
}

void FakeSpeechService::setHandsOnUntakenWords(bool handsOn) {
    std::lock_guard lock(shared_->mutex);
    shared_->handsOnUntakenWords = handsOn;
}

runtime::Queue& FakeSpeechService::deliveryQueue() { return *deliveryQueue_; }

AuthorizationStatus FakeSpeechService::authorizationStatus() {
    std::lock_guard lock(shared_->mutex);
    return shared_->status;
}

void FakeSpeechService::requestAuthorization(std::function<void(AuthorizationStatus)> handler) {
    std::lock_guard lock(shared_->mutex);
    // The status changes only when this work runs, so authorizationStatus() gives the old value
    // until then. The work captures the shared state rather than the service, and calls the
    // handler with the mutex free.
    deliveryQueue_->postAfter(shared_->delay, [shared = shared_, handler = std::move(handler)] {
        AuthorizationStatus answer;
        {
            std::lock_guard answerLock(shared->mutex);
            shared->status = shared->answer;
            answer = shared->answer;
        }
        if (handler) handler(answer);
    });
}

std::vector<std::string> FakeSpeechService::supportedLocales() {
    std::lock_guard lock(shared_->mutex);
    std::vector<std::string> locales;
    // Gives the normalised names in the order they were added, including any duplicates.
    for (const auto& recognizer : shared_->recognizers) locales.push_back(recognizer.locale);
    return locales;
}

std::shared_ptr<consumers::SpeechRecognizer> FakeSpeechService::recognizer(const std::string& locale) {
    return fakeRecognizer(locale);
}

RecognitionError FakeSpeechService::noSpeechError() {
    return {consumers::kAssistantErrorDomain, consumers::kNoSpeechErrorCode, "No speech detected"};
}

RecognitionError FakeSpeechService::cancelledError() {
    return {consumers::kAssistantErrorDomain, 216, "The recognition request was canceled."};
}

// ---- helpers

RecognitionResult makeResult(const std::string& text, const std::vector<double>& starts, bool isFinal) {
    RecognitionResult result;
    result.text = text;
    result.isFinal = isFinal;
    // Walks the text in bytes but reports positions in UTF-16 units. For "é go" with starts {0.5},
    // "é" gets location 0, length 1 and time 0.5; "go" begins at byte 3 but gets location 2,
    // length 2 and time 0.0.
    std::size_t wordIndex = 0;
    std::size_t byte = 0;
    while (byte < text.size()) {
        if (text[byte] == ' ') {
            ++byte;
            continue;
        }
        // The last word has no space after it: find() then gives npos, which min() cuts to the
        // text's size.
        const std::size_t end = std::min(text.find(' ', byte), text.size());
        RecognitionSegment segment;
        segment.location = static_cast<std::int64_t>(text::utf16Length(std::string_view(text).substr(0, byte)));
        segment.length = static_cast<std::int64_t>(text::utf16Length(std::string_view(text).substr(byte, end - byte)));
        // Words beyond the given starts get 0.0, and surplus starts are ignored.
        segment.timestamp = wordIndex < starts.size() ? starts[wordIndex] : 0.0;
        result.segments.push_back(segment);
        ++wordIndex;
        byte = end;
    }
    return result;
}

}  // namespace brisvale::testing
