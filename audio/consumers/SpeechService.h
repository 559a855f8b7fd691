// The on-device speech recognition service, as the recognition lane and the
// capability probe use it.
//
// Usage:
//   auto recognizer = service.recognizer("en-US");        // null if unsupported
//   auto request = recognizer->makeRequest({.contextualStrings = phrases});
//   auto task = recognizer->startTask(request, [](const RecognitionResult* r, const RecognitionError* e) {...});
//   request->append(buffer); ... request->endAudio(); task->cancel();
//
// Threading rule: result handlers run on the service's own delivery queue, one
// call at a time, and may keep coming after cancel(). append() may be called
// from any thread; it never blocks on recognition work.
#pragma once

#include "media/PcmBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::consumers {

enum class AuthorizationStatus : int { NotDetermined = 0, Denied = 1, Restricted = 2, Authorized = 3 };

struct RecognitionSegment {
    std::int64_t location = 0;  // UTF-16 code units into RecognitionResult::text
    std::int64_t length = 0;
    double timestamp = 0;       // seconds from the start of the request's audio
    double duration = 0;        // seconds; 0 when the service does not say
};

struct RecognitionResult {
    std::string text;  // the whole text of the request so far
    std::vector<RecognitionSegment> segments;
    bool isFinal = false;
    // How far into the request's audio (seconds, on the segments' time line) the
    // service had decoded when it made this result; absent when it does not say.
    // A service that says reports it also when the text did not change, so that
    // its caller can follow the audio's own time line.
    std::optional<double> decodedSeconds;
    // Up to where (seconds, on the same time line) the words are settled: a
    // word that ends there or before it no longer changes with the audio that
    // follows. Absent when the service does not say.
    std::optional<double> settledSeconds;
};

struct RecognitionError {
    std::string domain;
    std::int64_t code = 0;
    std::string description;
};

// The domain and code with which a request reports that it heard no speech.
inline constexpr const char* kAssistantErrorDomain = "kAFAssistantErrorDomain";
inline constexpr std::int64_t kNoSpeechErrorCode = 1110;

struct RequestOptions {
    bool requiresOnDeviceRecognition = true;
    bool shouldReportPartialResults = true;
    int taskHint = 1;  // dictation
    std::vector<std::string> contextualStrings;
};

class RecognitionRequest {
public:
    virtual ~RecognitionRequest() = default;
    virtual void append(std::shared_ptr<const media::PcmBuffer> buffer) = 0;
    virtual void append(const media::SampleBuffer& buffer) = 0;
    virtual void endAudio() = 0;
};

class RecognitionTask {
public:
    virtual ~RecognitionTask() = default;
    virtual void cancel() = 0;
    // Whether, once its request's audio has ended, the task reports a final
    // result for all of that audio (or an error), so that its caller can wait
    // for the last words instead of cancelling.
    virtual bool finishesAfterEndAudio() const { return false; }
    // Whether cancelKeepingWordsAfter hands the words its caller did not take
    // on to the next task.
    virtual bool handsOnUntakenWords() const { return false; }
    // Cancels the task, whose caller took only the delivered words that end at
    // or before `seconds` on the request's time line: the next task of the same
    // recognizer delivers the words after that point again, decoded together
    // with the audio that follows them.
    virtual void cancelKeepingWordsAfter(double seconds) {
        (void)seconds;
        cancel();
    }
};

// Either pointer may be null; both are valid only during the call.
using ResultHandler = std::function<void(const RecognitionResult* result, const RecognitionError* error)>;

class SpeechRecognizer {
public:
    virtual ~SpeechRecognizer() = default;
    virtual bool supportsOnDeviceRecognition() const = 0;
    virtual bool isAvailable() const = 0;
    virtual std::shared_ptr<RecognitionRequest> makeRequest(const RequestOptions& options) = 0;
    virtual std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request,
                                                       ResultHandler handler) = 0;
};

class SpeechService {
public:
    virtual ~SpeechService() = default;
    virtual AuthorizationStatus authorizationStatus() = 0;
    // The handler runs once, on a queue of the service's choosing, never within
    // this call (its caller may hold a lock that the handler takes).
    virtual void requestAuthorization(std::function<void(AuthorizationStatus)> handler) = 0;
    // Locale identifiers such as "en_US" or "en-US".
    virtual std::vector<std::string> supportedLocales() = 0;
    // A recognizer for the locale, or null when the locale is not supported.
    virtual std::shared_ptr<SpeechRecognizer> recognizer(const std::string& locale) = 0;
};

}  // namespace brisvale::consumers
