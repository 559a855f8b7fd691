#include "consumers/pocketsphinx/PocketSphinxRecognizer.h"

#include "consumers/pocketsphinx/SerialWorker.h"
#include "host/Text.h"
#include "media/AudioConverter.h"

#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>

namespace brisvale::consumers::pocketsphinx {

namespace {

constexpr std::int64_t kSamplesPerCheck = Decoder::kSampleRate / 10;  // results every 100 ms of audio
constexpr double kWakeSeconds = 0.1;
constexpr auto samplesOf = [](double value) { return static_cast<std::int64_t>(value * Decoder::kSampleRate); };

const media::AudioFormat kEngineFormat{Decoder::kSampleRate, 1, media::CommonFormat::Int16, true};

bool isEngineFormat(const media::AudioFormat& format) {
    return format.sampleRate == Decoder::kSampleRate && format.channels == 1 &&
           format.commonFormat == media::CommonFormat::Int16;
}

class Core;

// Audio of one request, handed from the caller's thread to the recognizer's.
class Request final : public RecognitionRequest {
public:
    Request(RequestOptions options, std::weak_ptr<Core> core) : options_(std::move(options)), core_(std::move(core)) {}

    void append(std::shared_ptr<const media::PcmBuffer> buffer) override;
    void append(const media::SampleBuffer& buffer) override {
        if (!buffer.valid || !buffer.dataReady) return;
        if (auto pcm = buffer.toPcmBuffer()) append(std::shared_ptr<const media::PcmBuffer>(std::move(pcm)));
    }
    void endAudio() override;

    const RequestOptions& options() const { return options_; }

    struct Taken {
        std::deque<std::shared_ptr<const media::PcmBuffer>> buffers;
        bool ended = false;
    };
    Taken take() {
        std::lock_guard lock(mutex_);
        Taken taken{std::move(pending_), ended_};
        pending_.clear();
        pendingSeconds_ = 0;
        return taken;
    }

private:
    void wakeCore();
    const RequestOptions options_;
    const std::weak_ptr<Core> core_;
    std::mutex mutex_;
    std::deque<std::shared_ptr<const media::PcmBuffer>> pending_;
    double pendingSeconds_ = 0;
    bool ended_ = false;
};

struct RecognizedWordTime {
    std::string text;
    double start = 0;
    friend bool operator==(const RecognizedWordTime&, const RecognizedWordTime&) = default;
};

// One task: shared between the caller's task object and the recognizer thread.
// Only cancelled is touched by other threads; the rest belongs to the recognizer thread.
struct TaskRun {
    TaskRun(std::shared_ptr<Request> request_, ResultHandler handler_)
        : request(std::move(request_)), handler(std::move(handler_)), spellings(request->options().contextualStrings) {}

    std::shared_ptr<Request> request;
    ResultHandler handler;
    Spellings spellings;
    std::atomic<bool> cancelled{false};

    bool started = false;
    std::unique_ptr<media::AudioConverter> converter;
    std::optional<media::AudioFormat> inputFormat;
    std::shared_ptr<media::PcmBuffer> converted;
    std::int64_t samplesFed = 0;
    std::int64_t utteranceStart = 0;     // sample where the utterance in progress began
    std::int64_t lastPartialChange = 0;  // sample at which its words last changed
    bool wasInSpeech = false;
    bool heardWords = false;
    std::vector<RecognizedWordTime> finished;  // words of ended utterances: fixed
    std::vector<RecognizedWordTime> partial;   // the utterance in progress
    std::optional<std::vector<RecognizedWordTime>> delivered;
};

class Task final : public RecognitionTask {
public:
    Task(std::shared_ptr<TaskRun> run, std::weak_ptr<Core> core) : run_(std::move(run)), core_(std::move(core)) {}
    void cancel() override;

private:
    std::shared_ptr<TaskRun> run_;
    std::weak_ptr<Core> core_;
};

class Core final : public std::enable_shared_from_this<Core> {
public:
    explicit Core(ModelFiles model) : model_(std::move(model)) {}

    Decoder* decoder() {
        std::lock_guard lock(loadMutex_);
        if (!decoder_ && !loadFailed_) {
            decoder_ = Decoder::load(model_);
            loadFailed_ = !decoder_;
        }
        return decoder_.get();
    }

    void enqueue(std::shared_ptr<TaskRun> run) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(run));
        }
        wake();
    }

    // Makes sure a pass over the tasks is queued on the recognizer thread.
    void wake() {
        std::lock_guard lock(mutex_);
        if (passQueued_) return;
        passQueued_ = true;
        worker_.post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->runPass();
        });
    }

private:
    void runPass() {
        for (;;) {
            std::shared_ptr<TaskRun> run;
            {
                std::lock_guard lock(mutex_);
                passQueued_ = false;
                if (tasks_.empty()) return;
                run = tasks_.front();
            }
            if (!advance(*run)) return;  // waits for more audio
            std::lock_guard lock(mutex_);
            if (!tasks_.empty() && tasks_.front() == run) tasks_.pop_front();
        }
    }

    // Decodes what the request holds. True when the task is over.
    bool advance(TaskRun& run) {
        if (run.cancelled) return true;
        Decoder* engine = decoder();
        if (!engine) {
            deliverError(run, {kEngineErrorDomain, kModelUnavailableCode,
                               "The speech recognition model for " + model_.locale + " could not be loaded."});
            return true;
        }
        if (!run.started) {
            engine->usePhrases(run.request->options().contextualStrings);
            if (!engine->startStream()) {
                deliverError(run, {kEngineErrorDomain, kModelUnavailableCode, "The speech recognizer could not start."});
                return true;
            }
            run.started = true;
        }
        auto taken = run.request->take();
        for (const auto& buffer : taken.buffers) {
            if (!feedBuffer(run, *engine, *buffer)) return true;
        }
        if (!taken.ended) return false;
        if (!drainConverter(run, *engine)) return true;
        finishUtterance(run, *engine);
        deliver(run, true);
        return true;
    }

    bool feedBuffer(TaskRun& run, Decoder& engine, const media::PcmBuffer& buffer) {
        if (buffer.frameLength() == 0) return true;
        if (!run.inputFormat || *run.inputFormat != buffer.format()) {
            if (!drainConverter(run, engine)) return false;
            run.inputFormat = buffer.format();
            run.converter = isEngineFormat(buffer.format()) ? nullptr : media::makeSoxrConverter(buffer.format(), kEngineFormat);
            if (!run.converter && !isEngineFormat(buffer.format())) {
                run.inputFormat.reset();  // a format that cannot be converted is skipped
                return true;
            }
        }
        if (!run.converter) {
            return feedSamples(run, engine, {buffer.int16ChannelData(0), buffer.frameLength()});
        }
        const double ratio = Decoder::kSampleRate / buffer.format().sampleRate;
        const auto capacity = static_cast<std::uint32_t>(buffer.frameLength() * ratio) + 256;
        if (!run.converted || run.converted->frameCapacity() < capacity) run.converted = media::PcmBuffer::make(kEngineFormat, capacity);
        if (!run.converted || !run.converter->convert(&buffer, *run.converted)) return true;  // drops this buffer only
        return feedSamples(run, engine, {run.converted->int16ChannelData(0), run.converted->frameLength()});
    }

    bool drainConverter(TaskRun& run, Decoder& engine) {
        if (!run.converter) return true;
        if (!run.converted) run.converted = media::PcmBuffer::make(kEngineFormat, 4096);
        for (int round = 0; run.converted && round < 64; ++round) {
            if (!run.converter->convert(nullptr, *run.converted) || run.converted->frameLength() == 0) break;
            if (!feedSamples(run, engine, {run.converted->int16ChannelData(0), run.converted->frameLength()})) return false;
        }
        run.converter.reset();
        run.inputFormat.reset();
        return true;
    }

    // Feeds samples in pieces that end on the 100 ms grid of the task's audio,
    // and looks at the decoder after each 100 ms. False when the task is over.
    bool feedSamples(TaskRun& run, Decoder& engine, std::span<const std::int16_t> samples) {
        while (!samples.empty()) {
            const auto room = static_cast<std::size_t>(kSamplesPerCheck - run.samplesFed % kSamplesPerCheck);
            const auto piece = samples.first(std::min(room, samples.size()));
            engine.process(piece);
            run.samplesFed += static_cast<std::int64_t>(piece.size());
            samples = samples.subspan(piece.size());
            if (run.cancelled) return false;
            if (run.samplesFed % kSamplesPerCheck == 0 && !check(run, engine)) return false;
        }
        return true;
    }

    bool check(TaskRun& run, Decoder& engine) {
        const bool speech = engine.inSpeech();
        if (run.wasInSpeech && !speech) {
            finishUtterance(run, engine);
        } else {
            auto words = timedWords(run, engine.partialWords());
            if (words != run.partial) {
                run.partial = std::move(words);
                run.lastPartialChange = run.samplesFed;
                run.heardWords = run.heardWords || !run.partial.empty();
            }
            const bool stalled = run.samplesFed - run.lastPartialChange >= samplesOf(RecognizerTiming::kStableUtteranceSeconds);
            const bool long_ = run.samplesFed - run.utteranceStart >= samplesOf(RecognizerTiming::kMaxUtteranceSeconds);
            if (!run.partial.empty() && (stalled || long_)) finishUtterance(run, engine);
        }
        run.wasInSpeech = speech;
        deliver(run, false);
        if (!run.heardWords && run.samplesFed >= samplesOf(RecognizerTiming::kNoSpeechSeconds)) {
            deliverError(run, {kAssistantErrorDomain, kNoSpeechErrorCode, "No speech detected"});
            return false;
        }
        return !run.cancelled;
    }

    std::vector<RecognizedWordTime> timedWords(const TaskRun& run, const std::vector<DecodedWord>& words) {
        std::vector<RecognizedWordTime> result;
        result.reserve(words.size());
        for (const auto& word : words) {
            result.push_back({run.spellings(word.text), static_cast<double>(word.startFrame) / Decoder::kFramesPerSecond});
        }
        return result;
    }

    void finishUtterance(TaskRun& run, Decoder& engine) {
        auto words = timedWords(run, engine.finishUtterance());
        run.heardWords = run.heardWords || !words.empty();
        run.finished.insert(run.finished.end(), words.begin(), words.end());
        run.partial.clear();
        run.utteranceStart = run.samplesFed;
        run.lastPartialChange = run.samplesFed;
    }

    // Sends the whole text of the task so far when it changed (always when final).
    void deliver(TaskRun& run, bool isFinal) {
        std::vector<RecognizedWordTime> all = run.finished;
        all.insert(all.end(), run.partial.begin(), run.partial.end());
        if (!isFinal && run.delivered && *run.delivered == all) return;
        RecognitionResult result;
        result.isFinal = isFinal;
        std::int64_t location = 0;
        for (const auto& word : all) {
            if (!result.text.empty()) {
                result.text += ' ';
                location += 1;
            }
            const auto length = static_cast<std::int64_t>(text::utf16Length(word.text));
            result.segments.push_back({location, length, word.start});
            result.text += word.text;
            location += length;
        }
        run.delivered = std::move(all);
        if (run.cancelled) return;
        run.handler(&result, nullptr);
    }

    void deliverError(TaskRun& run, const RecognitionError& error) {
        if (run.cancelled) return;
        run.handler(nullptr, &error);
    }

    const ModelFiles model_;
    std::mutex loadMutex_;
    std::unique_ptr<Decoder> decoder_;
    bool loadFailed_ = false;

    std::mutex mutex_;
    std::deque<std::shared_ptr<TaskRun>> tasks_;
    bool passQueued_ = false;

    SerialWorker worker_{"bv-recognizer"};  // last: joined before the decoder goes
};

void Request::append(std::shared_ptr<const media::PcmBuffer> buffer) {
    if (!buffer || buffer->frameLength() == 0 || !buffer->format().isValid()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        pendingSeconds_ += buffer->frameLength() / buffer->format().sampleRate;
        pending_.push_back(std::move(buffer));
        // The decoder is woken once per 100 ms of audio, not per buffer: fewer,
        // larger passes cost less CPU, and results come every 100 ms anyway.
        wake = pendingSeconds_ >= kWakeSeconds;
    }
    if (wake) wakeCore();
}

void Request::endAudio() {
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
    }
    wakeCore();
}

void Request::wakeCore() {
    if (auto core = core_.lock()) core->wake();
}

void Task::cancel() {
    run_->cancelled = true;
    if (auto core = core_.lock()) core->wake();
}

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    explicit PocketSphinxRecognizer(const ModelFiles& model) : core_(std::make_shared<Core>(model)) {}

    bool supportsOnDeviceRecognition() const override { return true; }
    bool isAvailable() const override { return core_->decoder() != nullptr; }

    std::shared_ptr<RecognitionRequest> makeRequest(const RequestOptions& options) override {
        return std::make_shared<Request>(options, core_);
    }

    std::shared_ptr<RecognitionTask> startTask(std::shared_ptr<RecognitionRequest> request, ResultHandler handler) override {
        auto ours = std::dynamic_pointer_cast<Request>(std::move(request));
        auto run = std::make_shared<TaskRun>(ours ? ours : std::make_shared<Request>(RequestOptions{}, std::weak_ptr<Core>{}),
                                             std::move(handler));
        if (ours) {
            core_->enqueue(run);
        } else {
            run->cancelled = true;  // a request of another recognizer: nothing to decode
        }
        return std::make_shared<Task>(run, core_);
    }

private:
    std::shared_ptr<Core> core_;
};

}  // namespace

Spellings::Spellings(const std::vector<std::string>& contextualStrings) {
    for (const auto& phrase : contextualStrings) {
        // Tokens of the phrase as written, split as phraseWords() splits them.
        std::string token;
        const auto finish = [&] {
            auto words = phraseWords(token);
            if (words.size() == 1) phraseSpellings_.emplace(words.front(), token);
            token.clear();
        };
        for (unsigned char c : phrase) {
            if ((std::isalpha(c) && c < 0x80) || c == '\'') {
                token += static_cast<char>(c);
            } else {
                finish();
            }
        }
        finish();
    }
}

std::string Spellings::operator()(const std::string& word) const {
    if (auto found = phraseSpellings_.find(word); found != phraseSpellings_.end()) {
        // Outer apostrophes of the phrase's token are not part of the word.
        std::string spelling = found->second;
        while (!spelling.empty() && spelling.front() == '\'') spelling.erase(spelling.begin());
        while (!spelling.empty() && spelling.back() == '\'') spelling.pop_back();
        return spelling;
    }
    if (word == "i" || word.starts_with("i'")) return "I" + word.substr(1);
    return word;
}

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const ModelFiles& model) {
    return std::make_shared<PocketSphinxRecognizer>(model);
}

}  // namespace brisvale::consumers::pocketsphinx
