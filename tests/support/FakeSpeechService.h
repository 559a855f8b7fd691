// An in-process speech service for tests, deterministic on a VirtualScheduler.
//
// Results and errors reach task handlers on the service's own delivery queue
// (a serial queue of the given Scheduler), `deliveryDelay` after they were
// produced; a real engine answers about 0.4 s after the audio. They come from
// two sources:
//   - the test, through FakeRecognitionTask::deliver()/fail();
//   - a SpeechScript played by a recognizer: words placed on the time line of
//     all audio appended to that recognizer's requests. A request "hears" a word
//     once audio past the word's end has been appended to it, provided the
//     request received the word's start too; it then reports the whole text it
//     heard so far, with word times counted from its own first audio.
// cancel() never stops handler calls: results already under way still come
// (flagged afterCancel in deliveries()), and by default a cancelled task also
// reports an error, as real engines do.
//
// Everything is recorded: requests with their options and appended buffers,
// endAudio and cancel calls, every handler call. All methods are thread-safe;
// handlers are called without the fake's lock held.
#pragma once

#include "consumers/SpeechService.h"
#include "runtime/Scheduler.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::testing {

struct ScriptedWord {
    std::string text;
    double start = 0;  // seconds on the recognizer's audio time line
    double end = 0;
};

struct ScriptedUtterance {
    std::vector<ScriptedWord> words;
    // Untimed: the request that hears this utterance first reports every word
    // at time zero, as engines do that give no usable word times.
    bool timed = true;
    // The result that contains the utterance's last word is final.
    bool endsWithFinalResult = false;
};

struct SpeechScript {
    std::vector<ScriptedUtterance> utterances;  // in time order
    // A request that has received this many seconds of audio without hearing a
    // word reports "no speech" (kAFAssistantErrorDomain 1110); 0 never does.
    double noSpeechTimeout = 0;
};

namespace fake_speech {
struct Shared;
struct RequestState;
struct Engine;
}  // namespace fake_speech

class FakeRecognitionRequest final : public consumers::RecognitionRequest {
public:
    FakeRecognitionRequest(std::shared_ptr<fake_speech::Shared> shared, std::size_t recognizerIndex,
                           consumers::RequestOptions options);
    ~FakeRecognitionRequest() override;

    void append(std::shared_ptr<const media::PcmBuffer> buffer) override;
    void append(const media::SampleBuffer& buffer) override;
    void endAudio() override;

    const consumers::RequestOptions& options() const { return options_; }
    std::vector<std::shared_ptr<const media::PcmBuffer>> pcmBuffers() const;
    std::vector<media::SampleBuffer> sampleBuffers() const;
    // Seconds of audio appended, over both kinds of buffer.
    double audioSeconds() const;
    int endAudioCalls() const;
    // Buffers appended after endAudio().
    std::size_t appendsAfterEnd() const;

private:
    friend struct fake_speech::Engine;
    std::shared_ptr<fake_speech::Shared> shared_;
    std::size_t recognizerIndex_;
    const consumers::RequestOptions options_;
    std::unique_ptr<fake_speech::RequestState> state_;  // guarded by the shared lock
};

class FakeRecognitionTask final : public consumers::RecognitionTask,
                                  public std::enable_shared_from_this<FakeRecognitionTask> {
public:
    struct Delivery {
        std::optional<consumers::RecognitionResult> result;
        std::optional<consumers::RecognitionError> error;
        bool afterCancel = false;  // the handler was called after cancel()
    };

    FakeRecognitionTask(std::shared_ptr<fake_speech::Shared> shared, std::shared_ptr<FakeRecognitionRequest> request,
                        consumers::ResultHandler handler);

    void cancel() override;
    // As the service was told (FakeSpeechService::setFinishesAfterEndAudio); the
    // test then sends the final result itself.
    bool finishesAfterEndAudio() const override;
    // As the service was told (FakeSpeechService::setHandsOnUntakenWords).
    bool handsOnUntakenWords() const override;
    void cancelKeepingWordsAfter(double seconds) override;

    // Hands a result, an error or both to the handler on the delivery queue,
    // after the delivery delay; also after cancel().
    void send(std::optional<consumers::RecognitionResult> result, std::optional<consumers::RecognitionError> error);
    void deliver(consumers::RecognitionResult result) { send(std::move(result), std::nullopt); }
    void fail(consumers::RecognitionError error) { send(std::nullopt, std::move(error)); }

    const std::shared_ptr<FakeRecognitionRequest>& request() const { return request_; }
    bool isCancelled() const;
    int cancelCalls() const;
    // The point given to cancelKeepingWordsAfter; none when the task was cancelled plainly or not at all.
    std::optional<double> keptWordsAfter() const;
    // The handler calls made so far, in order.
    std::vector<Delivery> deliveries() const;

private:
    friend struct fake_speech::Engine;
    std::shared_ptr<fake_speech::Shared> shared_;
    const std::shared_ptr<FakeRecognitionRequest> request_;
    const consumers::ResultHandler handler_;
    int cancelCalls_ = 0;                // guarded by the shared lock
    std::optional<double> keptWordsAfter_;  // guarded by the shared lock
    std::vector<Delivery> deliveries_;  // guarded by the shared lock
};

class FakeRecognizer final : public consumers::SpeechRecognizer,
                             public std::enable_shared_from_this<FakeRecognizer> {
public:
    FakeRecognizer(std::shared_ptr<fake_speech::Shared> shared, std::size_t index);

    bool supportsOnDeviceRecognition() const override;
    bool isAvailable() const override;
    std::shared_ptr<consumers::RecognitionRequest> makeRequest(const consumers::RequestOptions& options) override;
    std::shared_ptr<consumers::RecognitionTask> startTask(std::shared_ptr<consumers::RecognitionRequest> request,
                                                          consumers::ResultHandler handler) override;

    void setSupportsOnDevice(bool supported);
    void setAvailable(bool available);
    // Replaces the script; its time line continues from the audio already appended.
    void playScript(SpeechScript script);
    // Runs work inside the next startTask, on its caller's thread, before the
    // task exists: for what may happen while a task starts.
    void whileNextTaskStarts(std::function<void()> work);

    std::vector<std::shared_ptr<FakeRecognitionRequest>> requests() const;
    std::vector<std::shared_ptr<FakeRecognitionTask>> tasks() const;
    // The most recently started task, or null.
    std::shared_ptr<FakeRecognitionTask> latestTask() const;
    // Seconds of audio appended to all requests of this recognizer.
    double audioPosition() const;

private:
    std::shared_ptr<fake_speech::Shared> shared_;
    std::size_t index_;
};

// An authorised service that offers one given recognizer for every language:
// for tests whose recognizer wraps the fake one to watch or interrupt it.
class SingleRecognizerService final : public consumers::SpeechService {
public:
    explicit SingleRecognizerService(std::shared_ptr<consumers::SpeechRecognizer> recognizer)
        : recognizer_(std::move(recognizer)) {}
    consumers::AuthorizationStatus authorizationStatus() override { return consumers::AuthorizationStatus::Authorized; }
    void requestAuthorization(std::function<void(consumers::AuthorizationStatus)>) override {}
    std::vector<std::string> supportedLocales() override { return {"en-US"}; }
    std::shared_ptr<consumers::SpeechRecognizer> recognizer(const std::string&) override { return recognizer_; }

private:
    std::shared_ptr<consumers::SpeechRecognizer> recognizer_;
};

class FakeSpeechService final : public consumers::SpeechService {
public:
    static constexpr runtime::Duration kTypicalDelay = std::chrono::milliseconds(400);

    explicit FakeSpeechService(runtime::Scheduler& scheduler, runtime::Duration deliveryDelay = kTypicalDelay);
    ~FakeSpeechService() override;

    // A recognizer for an exact locale identifier ("en-US"; "en_US" finds it too).
    std::shared_ptr<FakeRecognizer> addRecognizer(const std::string& locale, bool supportsOnDevice = true,
                                                  bool available = true);
    std::shared_ptr<FakeRecognizer> fakeRecognizer(const std::string& locale) const;

    void setAuthorizationStatus(consumers::AuthorizationStatus status);
    // What requestAuthorization() answers (and then reports as the status).
    void setAuthorizationAnswer(consumers::AuthorizationStatus answer);
    void setDeliveryDelay(runtime::Duration delay);
    // The error that a task reports after its first cancel(); none to report nothing.
    void setErrorOnCancel(std::optional<consumers::RecognitionError> error);
    // Whether tasks say that they finish ended audio with a final result (default: no).
    void setFinishesAfterEndAudio(bool finishes);
    // Whether tasks say that they hand words their caller did not take on to the next task (default: no).
    void setHandsOnUntakenWords(bool handsOn);
    runtime::Queue& deliveryQueue();

    consumers::AuthorizationStatus authorizationStatus() override;
    void requestAuthorization(std::function<void(consumers::AuthorizationStatus)> handler) override;
    std::vector<std::string> supportedLocales() override;
    std::shared_ptr<consumers::SpeechRecognizer> recognizer(const std::string& locale) override;

    static consumers::RecognitionError noSpeechError();
    static consumers::RecognitionError cancelledError();

private:
    std::shared_ptr<fake_speech::Shared> shared_;
    std::shared_ptr<runtime::Queue> deliveryQueue_;
    std::vector<std::shared_ptr<FakeRecognizer>> recognizers_;  // guarded by the shared lock
};

// Builds a result whose segments are the words of text separated by single spaces,
// with the given start times (missing times count as 0). Offsets are UTF-16.
consumers::RecognitionResult makeResult(const std::string& text, const std::vector<double>& starts = {},
                                        bool isFinal = false);

}  // namespace brisvale::testing
