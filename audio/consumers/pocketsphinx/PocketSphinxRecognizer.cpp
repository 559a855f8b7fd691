#include "consumers/pocketsphinx/PocketSphinxRecognizer.h"

#include "consumers/pocketsphinx/UtteranceSegmentation.h"

#include "protocol/Text.h"
#include "media/AudioConverter.h"
#include "runtime/Scheduler.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <utility>

namespace brisvale::consumers::pocketsphinx {

namespace {

constexpr std::int64_t kSamplesPerCheck = Decoder::kSampleRate / 10;  // results every 100 ms of audio
constexpr double kWakeSeconds = 0.1;
// How often an unchanged text is reported again with the decoded position:
// every check while there is text (its caller times its commits on it), and
// now and then while nothing is heard.
constexpr double kProgressSeconds = 0.1;
constexpr double kQuietProgressSeconds = 1.0;
// Audio kept to be decoded again after a cut in running speech: enough for
// the words that end within kSettledBeforeCutSeconds of the cut.
constexpr double kReplayHistorySeconds = 3.0;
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
    // No more audio is taken (its task was cancelled); what was appended is still decoded.
    void seal() {
        std::lock_guard lock(mutex_);
        sealed_ = true;
    }

    const RequestOptions& options() const { return options_; }

    struct Taken {
        std::deque<std::shared_ptr<const media::PcmBuffer>> buffers;
        bool ended = false;   // endAudio() was called
        bool closed = false;  // no audio will follow
    };
    Taken take() {
        std::lock_guard lock(mutex_);
        Taken taken{std::move(pending_), ended_, ended_ || sealed_};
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
    bool sealed_ = false;
};

struct DeliveredWord {
    std::string text;
    double start = 0;
    double end = 0;
    friend bool operator==(const DeliveredWord&, const DeliveredWord&) = default;
};

// One task: shared between the caller's task object and the recognizer thread.
// Only cancelled is touched by other threads; the rest belongs to the recognizer thread.
struct TaskRun {
    TaskRun(std::shared_ptr<Request> request_, ResultHandler handler_)
        : request(std::move(request_)), handler(std::move(handler_)) {}

    std::shared_ptr<Request> request;
    ResultHandler handler;
    std::atomic<bool> cancelled{false};
    // Set before cancelled by cancelKeepingWordsAfter: the frames of its time
    // line whose words the caller took; -1 when it took all it was given.
    std::atomic<int> takenFrames{-1};

    bool started = false;
    bool quiet = false;   // reported no speech: delivers nothing more, its audio still decoded
    bool failed = false;  // reported a failure: its audio is skipped
    PhraseSpelling spelling;
    int originFrame = 0;  // stream frame at which this task's time line begins
    std::int64_t samplesHeard = 0;
    bool heardWords = false;
    std::optional<std::vector<DeliveredWord>> delivered;
    std::optional<int> deliveredEndFrame;  // the latest end of a word this task delivered
    int reportedFrames = 0;                // the decoded position of its latest result
};

class Task final : public RecognitionTask {
public:
    Task(std::shared_ptr<TaskRun> run, std::weak_ptr<Core> core) : run_(std::move(run)), core_(std::move(core)) {}
    void cancel() override;
    bool finishesAfterEndAudio() const override { return true; }
    bool handsOnUntakenWords() const override { return true; }
    void cancelKeepingWordsAfter(double seconds) override;

private:
    std::shared_ptr<TaskRun> run_;
    std::weak_ptr<Core> core_;
};

int midFrame(const DecodedWord& word) { return (word.startFrame + word.endFrame) / 2; }

bool sameWords(const std::vector<DecodedWord>& a, const std::vector<DecodedWord>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const DecodedWord& x, const DecodedWord& y) {
               return x.text == y.text && x.startFrame == y.startFrame && x.endFrame == y.endFrame;
           });
}

class Core final : public std::enable_shared_from_this<Core> {
public:
    Core(ModelFiles model, media::ConverterFactory makeConverter)
        : model_(std::move(model)), makeConverter_(std::move(makeConverter)) {}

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
        queue_->post([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->runPass();
        });
    }

private:
    static constexpr int kSamplesPerFrame = Decoder::kSampleRate / Decoder::kFramesPerSecond;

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

    int currentFrame() const { return static_cast<int>(streamSamples_ / kSamplesPerFrame); }

    // Decodes what the request holds (after the audio carried from a cancelled
    // task). True when the task's audio is over.
    bool advance(TaskRun& run) {
        if (!run.started) begin(run);
        auto taken = run.request->take();
        auto buffers = std::exchange(carried_, {});
        buffers.insert(buffers.end(), taken.buffers.begin(), taken.buffers.end());
        while (!buffers.empty()) {
            if (run.failed) break;
            if (run.cancelled) {
                carry(run, std::move(buffers));
                return true;
            }
            feedBuffer(run, *buffers.front());
            buffers.pop_front();
        }
        if (run.cancelled && !run.failed) {
            carry(run, {});
            return true;
        }
        if (!taken.closed) return false;
        if (taken.ended && !run.failed) {
            // Ended audio always gets its final result, also after a no-speech report.
            run.quiet = false;
            drainConverter(run);
            // A delivered final result has used up all the audio heard so far.
            if (deliver(run, true)) consumedFrame_ = std::max(consumedFrame_, currentFrame());
        }
        close(run);
        return true;
    }

    void begin(TaskRun& run) {
        run.started = true;
        Decoder* engine = decoder();
        if (!engine) {
            fail(run, {kEngineErrorDomain, kModelUnavailableCode,
                       "The speech recognition model for " + model_.locale + " could not be loaded."});
            return;
        }
        const auto& phrases = run.request->options().contextualStrings;
        if (!streaming_) {
            // Before the stream, so that the decoder builds its search only once.
            engine->usePhrases(phrases);
            if (!engine->startStream()) {
                fail(run, {kEngineErrorDomain, kRecognitionFailedCode, "The speech recognizer could not start."});
                return;
            }
            streaming_ = true;
            streamSamples_ = 0;
            recent_.clear();
            replayedSamples_ = 0;
            consumedFrame_ = 0;
            finished_.clear();
            partial_.clear();
            partialFrames_ = -1;
            segmentation_.begin(streamSamples_);
        }
        if (!engine->usesPhrases(phrases)) {
            // The utterance in progress ends here; its words stay to be delivered.
            const bool finished = finishUtterance(run, *engine);
            segmentation_.begin(streamSamples_);
            if (!finished) return;
            engine->usePhrases(phrases);
        }
        run.spelling = engine->phraseSpelling();
        // The task's audio begins where the undelivered audio begins.
        run.originFrame = consumedFrame_;
    }

    // A cancelled task stops where the decoder is: the audio it has not decoded
    // yet is decoded by the next task, which delivers it with the undelivered
    // words, so that a caller that has moved on to a new task gets that text as
    // the decoder reaches it, not all at once after a silent catch-up.
    void carry(TaskRun& run, std::deque<std::shared_ptr<const media::PcmBuffer>> buffers) {
        run.request->seal();  // nothing more is taken for it
        auto rest = run.request->take();
        buffers.insert(buffers.end(), rest.buffers.begin(), rest.buffers.end());
        carried_ = std::move(buffers);
        close(run);
    }

    // The task's audio is over: the words it delivered are used up, the rest
    // waits for the next task.
    void close(TaskRun& run) {
        const int taken = run.takenFrames.load();
        if (run.cancelled && taken >= 0) {
            // The caller took only the words that end before this frame.
            if (run.started) consumedFrame_ = std::max(consumedFrame_, run.originFrame + taken);
        } else if (run.deliveredEndFrame) {
            consumedFrame_ = std::max(consumedFrame_, *run.deliveredEndFrame);
        }
        std::erase_if(finished_, [&](const DecodedWord& word) { return midFrame(word) < consumedFrame_; });
    }

    void fail(TaskRun& run, const RecognitionError& error) {
        run.failed = true;
        deliverError(run, error);
        // The stream starts again with the next task.
        streaming_ = false;
        inputFormat_.reset();
        converter_.reset();
    }

    // Audio that cannot be brought to the decoder's format is lost: the task fails rather than go on without it.
    void failConversion(TaskRun& run) {
        fail(run, {kEngineErrorDomain, kRecognitionFailedCode, "The speech recognizer could not convert its audio."});
    }

    void feedBuffer(TaskRun& run, const media::PcmBuffer& buffer) {
        if (buffer.frameLength() == 0) return;
        if (!inputFormat_ || *inputFormat_ != buffer.format()) {
            drainConverter(run);
            if (run.failed) return;
            inputFormat_ = buffer.format();
            converter_ = isEngineFormat(buffer.format()) ? nullptr : makeConverter_(buffer.format(), kEngineFormat);
            if (!converter_ && !isEngineFormat(buffer.format())) {
                failConversion(run);
                return;
            }
        }
        if (!converter_) {
            feedSamples(run, {buffer.int16ChannelData(0), buffer.frameLength()});
            return;
        }
        const double ratio = Decoder::kSampleRate / buffer.format().sampleRate;
        const auto capacity = static_cast<std::uint32_t>(buffer.frameLength() * ratio) + 256;
        if (!converted_ || converted_->frameCapacity() < capacity) converted_ = media::PcmBuffer::make(kEngineFormat, capacity);
        if (!converted_ || !converter_->convert(&buffer, *converted_)) {
            failConversion(run);
            return;
        }
        feedSamples(run, {converted_->int16ChannelData(0), converted_->frameLength()});
    }

    void drainConverter(TaskRun& run) {
        if (!converter_) return;
        if (!converted_) converted_ = media::PcmBuffer::make(kEngineFormat, 4096);
        for (int round = 0; converted_ && round < 64 && !run.failed; ++round) {
            if (!converter_->convert(nullptr, *converted_)) {
                failConversion(run);
                return;
            }
            if (converted_->frameLength() == 0) break;
            feedSamples(run, {converted_->int16ChannelData(0), converted_->frameLength()});
        }
        converter_.reset();
        inputFormat_.reset();
    }

    // Feeds samples in pieces that end on the 100 ms grid of the stream, and
    // looks at the decoder after each 100 ms.
    void feedSamples(TaskRun& run, std::span<const std::int16_t> samples) {
        Decoder* engine = decoder();
        while (!samples.empty() && !run.failed && engine) {
            const auto room = static_cast<std::size_t>(kSamplesPerCheck - streamSamples_ % kSamplesPerCheck);
            const auto piece = samples.first(std::min(room, samples.size()));
            if (!engine->process(piece)) {
                fail(run, {kEngineErrorDomain, kRecognitionFailedCode, "The speech recognizer failed while decoding."});
                return;
            }
            streamSamples_ += static_cast<std::int64_t>(piece.size());
            keepRecent(piece);
            run.samplesHeard += static_cast<std::int64_t>(piece.size());
            samples = samples.subspan(piece.size());
            if (streamSamples_ % kSamplesPerCheck == 0) check(run, *engine);
        }
    }

    void check(TaskRun& run, Decoder& engine) {
        const bool speech = engine.inSpeech();
        // The partial words change only with new frames: while the decoder
        // takes none (a pause its voice activity detection leaves out), the
        // backtrace is not done again.
        bool changed = false;
        if (const int searched = engine.searchedFrames(); searched != partialFrames_) {
            partialFrames_ = searched;
            auto words = onStream(engine.partialWords());
            changed = !sameWords(words, partial_);
            if (changed) partial_ = std::move(words);
        }
        const auto cut = segmentation_.check(speech, partial_, changed, streamSamples_);
        if (cut != UtteranceSegmentation::Cut::None &&
            !finishUtterance(run, engine, cut == UtteranceSegmentation::Cut::InSpeech)) {
            return;
        }
        deliver(run, false);
        if (!run.quiet && UtteranceSegmentation::heardNoSpeech(run.samplesHeard, run.heardWords)) {
            run.quiet = true;
            deliverError(run, {kAssistantErrorDomain, kNoSpeechErrorCode, "No speech detected"});
        }
    }

    static int framesOf(double seconds) { return static_cast<int>(seconds * Decoder::kFramesPerSecond + 0.5); }

    // Ends the utterance in progress. At a cut without a pause (cutInSpeech),
    // its last words were heard without what follows them: those the
    // segmentation does not let stand are dropped, and their audio is decoded
    // again as the start of the next utterance.
    bool finishUtterance(TaskRun& run, Decoder& engine, bool cutInSpeech = false) {
        std::vector<DecodedWord> words;
        const bool ok = engine.finishUtterance(words);
        words = onStream(std::move(words));
        std::optional<int> replayFrom;
        if (ok && cutInSpeech) {
            const auto historyStart = streamSamples_ - static_cast<std::int64_t>(recent_.size());
            if (const auto replay = UtteranceSegmentation::replayAfterCut(words, currentFrame(), historyStart)) {
                words.resize(replay->keptWords);
                replayFrom = replay->fromFrame;
            }
        }
        finished_.insert(finished_.end(), words.begin(), words.end());
        partial_.clear();
        partialFrames_ = -1;
        if (!ok) {
            fail(run, {kEngineErrorDomain, kRecognitionFailedCode, "The speech recognizer could not go on."});
            return false;
        }
        if (replayFrom && !replay(engine, *replayFrom)) {
            fail(run, {kEngineErrorDomain, kRecognitionFailedCode, "The speech recognizer failed while decoding."});
            return false;
        }
        return true;
    }

    // Decodes the audio from the stream frame on again. The decoder counts it
    // as new frames: its frames run ahead of the stream's by what was decoded again.
    bool replay(Decoder& engine, int fromFrame) {
        const auto historyStart = streamSamples_ - static_cast<std::int64_t>(recent_.size());
        const auto skip = static_cast<std::size_t>(static_cast<std::int64_t>(fromFrame) * kSamplesPerFrame - historyStart);
        const std::vector<std::int16_t> samples(recent_.begin() + static_cast<std::ptrdiff_t>(skip), recent_.end());
        replayedSamples_ += static_cast<std::int64_t>(samples.size());
        return samples.empty() || engine.process(samples);
    }

    void keepRecent(std::span<const std::int16_t> samples) {
        recent_.insert(recent_.end(), samples.begin(), samples.end());
        const auto limit = static_cast<std::size_t>(samplesOf(kReplayHistorySeconds));
        if (recent_.size() > limit) recent_.erase(recent_.begin(), recent_.begin() + static_cast<std::ptrdiff_t>(recent_.size() - limit));
    }

    // Decoder words on the stream's frames.
    std::vector<DecodedWord> onStream(std::vector<DecodedWord> words) const {
        const int ahead = static_cast<int>(replayedSamples_ / kSamplesPerFrame);
        for (auto& word : words) {
            word.startFrame -= ahead;
            word.endFrame -= ahead;
        }
        return words;
    }

    // Sends the whole text of the task so far when it changed (always when
    // final). True when a result was delivered.
    bool deliver(TaskRun& run, bool isFinal) {
        if (run.quiet || run.failed) return false;
        std::vector<const DecodedWord*> words;
        bool heldBack = false;
        for (const auto& word : finished_) {
            if (midFrame(word) >= consumedFrame_) words.push_back(&word);
        }
        // Words of ended utterances never change; those of the utterance in
        // progress may, up to its end, when the final passes of the search run.
        int settledFrame = currentFrame();
        for (const auto& word : partial_) {
            if (midFrame(word) < consumedFrame_) continue;
            settledFrame = word.startFrame;
            break;
        }
        // The last words may still be in progress: a word is delivered once
        // the decoder has heard a little past its end.
        const int deliverableEnd = currentFrame() - framesOf(RecognizerTiming::kTailMarginSeconds);
        for (const auto& word : partial_) {
            if (midFrame(word) < consumedFrame_) continue;
            if (!isFinal && (heldBack || word.endFrame > deliverableEnd)) {
                heldBack = true;
                continue;
            }
            words.push_back(&word);
        }
        run.heardWords = run.heardWords || !words.empty() || heldBack;

        std::vector<std::string> keys;
        keys.reserve(words.size());
        for (const auto* word : words) keys.push_back(word->text);
        const auto written = run.spelling.spell(keys);
        std::vector<DeliveredWord> all;
        all.reserve(words.size());
        double previous = -1;
        for (std::size_t i = 0; i < words.size(); ++i) {
            // Times stay strictly increasing where a carried word begins before the origin.
            double start = std::max(0, words[i]->startFrame - run.originFrame) / static_cast<double>(Decoder::kFramesPerSecond);
            if (start <= previous) start = previous + 1.0 / Decoder::kFramesPerSecond;
            previous = start;
            // The end is the frame after the word's last, so that a caller's cut
            // at a word's end falls between that word and the next.
            const double end = std::max(start + 1.0 / Decoder::kFramesPerSecond,
                                        (words[i]->endFrame + 1 - run.originFrame) / static_cast<double>(Decoder::kFramesPerSecond));
            all.push_back({written[i], start, end});
        }
        const bool unchanged = !isFinal && run.delivered && *run.delivered == all;
        const int decodedFrames = std::max(0, currentFrame() - run.originFrame);
        // An unchanged text is still reported, as progress on the audio's time line.
        const double progressSeconds = run.delivered && run.delivered->empty() ? kQuietProgressSeconds : kProgressSeconds;
        if (unchanged && decodedFrames < run.reportedFrames + framesOf(progressSeconds)) return false;

        RecognitionResult result;
        result.isFinal = isFinal;
        result.decodedSeconds = decodedFrames / static_cast<double>(Decoder::kFramesPerSecond);
        result.settledSeconds = std::max(0, settledFrame - run.originFrame) / static_cast<double>(Decoder::kFramesPerSecond);
        std::int64_t location = 0;
        for (const auto& word : all) {
            if (!result.text.empty()) {
                result.text += ' ';
                location += 1;
            }
            const auto length = static_cast<std::int64_t>(text::utf16Length(word.text));
            result.segments.push_back({location, length, word.start, word.end - word.start});
            result.text += word.text;
            location += length;
        }
        if (run.cancelled) return false;
        run.reportedFrames = decodedFrames;
        run.delivered = std::move(all);
        if (!words.empty()) run.deliveredEndFrame = std::max(run.deliveredEndFrame.value_or(0), words.back()->endFrame);
        run.handler(&result, nullptr);
        return true;
    }

    void deliverError(TaskRun& run, const RecognitionError& error) {
        if (run.cancelled) return;
        run.handler(nullptr, &error);
    }

    const ModelFiles model_;
    const media::ConverterFactory makeConverter_;
    std::mutex loadMutex_;
    std::unique_ptr<Decoder> decoder_;
    bool loadFailed_ = false;

    std::mutex mutex_;
    std::deque<std::shared_ptr<TaskRun>> tasks_;
    bool passQueued_ = false;

    // The stream, on the recognizer thread only.
    bool streaming_ = false;
    std::int64_t streamSamples_ = 0;
    std::unique_ptr<media::AudioConverter> converter_;
    std::optional<media::AudioFormat> inputFormat_;
    std::shared_ptr<media::PcmBuffer> converted_;
    int consumedFrame_ = 0;                // words whose middle lies before it were delivered by an ended task
    std::vector<DecodedWord> finished_;    // words of ended utterances not yet used up
    std::vector<DecodedWord> partial_;     // the utterance in progress
    int partialFrames_ = -1;               // the decoder's searched frames when partial_ was taken
    std::deque<std::int16_t> recent_;      // the stream's latest samples, for decoding them again after a cut
    std::int64_t replayedSamples_ = 0;     // samples the decoder heard twice: its frames run ahead by that much
    std::deque<std::shared_ptr<const media::PcmBuffer>> carried_;  // not decoded when its task was cancelled
    UtteranceSegmentation segmentation_;  // when the utterance in progress ends

    // Last: its thread is joined before the decoder goes. Work still queued
    // then is dropped; it would find no core anyway.
    const std::shared_ptr<runtime::Queue> queue_ = runtime::makeThreadQueue("bv-recognizer");
};

void Request::append(std::shared_ptr<const media::PcmBuffer> buffer) {
    if (!buffer || buffer->frameLength() == 0 || !buffer->format().isValid()) return;
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        if (ended_ || sealed_) return;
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

void Task::cancelKeepingWordsAfter(double seconds) {
    run_->takenFrames = std::max(0, static_cast<int>(seconds * Decoder::kFramesPerSecond + 0.5));
    cancel();
}

void Task::cancel() {
    run_->cancelled = true;
    run_->request->seal();
    if (auto core = core_.lock()) core->wake();
}

class PocketSphinxRecognizer final : public SpeechRecognizer {
public:
    PocketSphinxRecognizer(const ModelFiles& model, media::ConverterFactory makeConverter)
        : core_(std::make_shared<Core>(model, std::move(makeConverter))) {}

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

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const ModelFiles& model, media::ConverterFactory makeConverter) {
    return std::make_shared<PocketSphinxRecognizer>(model, std::move(makeConverter));
}

}  // namespace brisvale::consumers::pocketsphinx
