#include "consumers/pocketsphinx/PocketSphinxService.h"

#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxRecognizer.h"
#include "protocol/Text.h"
#include "runtime/EventLoop.h"
#include "RecognitionLog.h"
#include "support/BatchUtterances.h"
#include "support/ContinuousSpeech.h"
#include "support/SpeechFixture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <sstream>
#include <map>

namespace brisvale::consumers::pocketsphinx {
namespace {

using testing::appendSpeech;
using testing::Delivery;
using testing::joined;
using testing::RecognitionLog;
using testing::Samples;
using testing::silence;
using testing::synthesize;
using testing::wordErrorRate;

constexpr const char* kSentence = "The quick brown fox jumps over the lazy dog.";
constexpr const char* kSecondSentence = "Please call me back after lunch tomorrow.";

// Where the services answer authorisation requests.
runtime::Scheduler& scheduler() {
    static runtime::EventLoop loop;
    return loop;
}

std::shared_ptr<SpeechRecognizer> englishRecognizer() {
    auto service = makePocketSphinxService(scheduler());
    auto recognizer = service->recognizer("en-US");
    EXPECT_TRUE(recognizer);
    return recognizer;
}

struct Run {
    std::shared_ptr<RecognitionRequest> request;
    std::shared_ptr<RecognitionTask> task;
};

Run startRun(SpeechRecognizer& recognizer, RecognitionLog& log, std::vector<std::string> phrases = {}) {
    Run run;
    run.request = recognizer.makeRequest({.contextualStrings = std::move(phrases)});
    run.task = recognizer.startTask(run.request, log.handler());
    return run;
}

// Checks what every result must satisfy: segments are the words of the text
// (UTF-16 ranges), in order, with strictly increasing times.
void expectWellFormed(const RecognitionResult& result) {
    std::vector<std::string> words;
    std::istringstream split(result.text);
    for (std::string word; split >> word;) words.push_back(word);
    double previousStart = -1;
    ASSERT_EQ(result.segments.size(), words.size()) << result.text;
    for (std::size_t i = 0; i < result.segments.size(); ++i) {
        const auto& segment = result.segments[i];
        const auto begin = text::utf8OffsetOfUtf16(result.text, static_cast<std::size_t>(segment.location));
        const auto end = text::utf8OffsetOfUtf16(result.text, static_cast<std::size_t>(segment.location + segment.length));
        ASSERT_NE(begin, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(result.text.substr(begin, end - begin), words[i]) << result.text;
        EXPECT_GT(segment.timestamp, previousStart) << result.text;
        previousStart = segment.timestamp;
    }
}

TEST(PocketSphinxService, OffersTheInstalledEnglishModel) {
    auto service = makePocketSphinxService(scheduler());
    EXPECT_EQ(service->supportedLocales(), std::vector<std::string>{"en-US"});
    EXPECT_EQ(service->authorizationStatus(), AuthorizationStatus::Authorized);
    for (const std::string locale : {"en-US", "en_US", "en-us"}) {
        auto recognizer = service->recognizer(locale);
        ASSERT_TRUE(recognizer) << locale;
        EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
    }
    for (const std::string locale : {"fr-FR", "en", "en-GB", "", "en-US-x"}) {
        EXPECT_FALSE(service->recognizer(locale)) << locale;
    }
}

TEST(PocketSphinxService, AnswersTheAuthorizationRequestLaterOnTheSchedulersQueue) {
    auto service = makePocketSphinxService(scheduler());
    std::promise<std::pair<AuthorizationStatus, std::thread::id>> answer;
    service->requestAuthorization(
        [&](AuthorizationStatus status) { answer.set_value({status, std::this_thread::get_id()}); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const auto [status, thread] = future.get();
    EXPECT_EQ(status, AuthorizationStatus::Authorized);
    EXPECT_NE(thread, std::this_thread::get_id());
}

TEST(PocketSphinxService, ListsOnlyCompleteModels) {
    testing::TemporaryFolder folder;
    namespace fs = std::filesystem;
    const fs::path installed = installedModelFolder();
    // "en-us": complete (links to the installed files); "de-de": no language model;
    // "notes": not a locale.
    fs::create_directories(folder.path() / "en-us");
    fs::create_directory_symlink(installed / "en-us" / "en-us", folder.path() / "en-us" / "en-us");
    fs::create_symlink(installed / "en-us" / "en-us.lm.bin", folder.path() / "en-us" / "en-us.lm.bin");
    fs::create_symlink(installed / "en-us" / "cmudict-en-us.dict", folder.path() / "en-us" / "cmudict-en-us.dict");
    fs::create_directories(folder.path() / "de-de");
    fs::create_directory_symlink(installed / "en-us" / "en-us", folder.path() / "de-de" / "de-de");
    fs::create_symlink(installed / "en-us" / "cmudict-en-us.dict", folder.path() / "de-de" / "de-de.dict");
    fs::create_directories(folder.path() / "notes");

    auto service = makePocketSphinxService(scheduler(), folder.path().string());
    EXPECT_EQ(service->supportedLocales(), std::vector<std::string>{"en-US"});
    EXPECT_FALSE(service->recognizer("de-DE"));

    auto empty = makePocketSphinxService(scheduler(), (folder.path() / "notes").string());
    EXPECT_TRUE(empty->supportedLocales().empty());
    EXPECT_FALSE(empty->recognizer("en-US"));
    EXPECT_TRUE(makePocketSphinxService(scheduler(), "/nonexistent/models")->supportedLocales().empty());
}

// Each test has a recognizer of its own: a recognizer carries what it heard
// but did not deliver from one request into the next.
class Recognition : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sentence_ = new Samples(synthesize(kSentence));
        second_ = new Samples(synthesize(kSecondSentence));
    }
    static void TearDownTestSuite() {
        delete sentence_;
        delete second_;
    }
    void SetUp() override { recognizer_ = englishRecognizer(); }
    std::shared_ptr<SpeechRecognizer> recognizer_;
    static Samples* sentence_;
    static Samples* second_;
};
Samples* Recognition::sentence_ = nullptr;
Samples* Recognition::second_ = nullptr;

TEST_F(Recognition, RecognisesEachFormThatCaptureDelivers) {
    ASSERT_TRUE(recognizer_->isAvailable());
    for (auto delivery : {Delivery::Int16SampleBuffers16k, Delivery::Float32Pcm48kMono, Delivery::Float32Pcm44kStereo,
                          Delivery::Float32SampleBuffers48kStereo}) {
        SCOPED_TRACE(testing::deliveryName(delivery));
        RecognitionLog log;
        auto run = startRun(*recognizer_, log);
        appendSpeech(*run.request, joined({silence(0.6), *sentence_, silence(0.5)}), delivery);
        run.request->endAudio();
        ASSERT_TRUE(log.waitForEnd());
        const auto results = log.results();
        ASSERT_GE(results.size(), 2u);
        EXPECT_TRUE(log.errors().empty());
        // Partial results first, one final result last.
        for (std::size_t i = 0; i + 1 < results.size(); ++i) EXPECT_FALSE(results[i].isFinal) << i;
        EXPECT_TRUE(results.back().isFinal);
        for (const auto& result : results) expectWellFormed(result);
        EXPECT_LE(wordErrorRate(kSentence, results.back().text), 0.2) << results.back().text;
        // Times count from the first sample of the request: the speech starts after 0.6 s of silence.
        ASSERT_FALSE(results.back().segments.empty());
        EXPECT_NEAR(results.back().segments.front().timestamp, 0.65, 0.25);
        // Results come on the recognizer's thread, never on the caller's.
        for (auto thread : log.threads()) EXPECT_NE(thread, std::this_thread::get_id());
    }
}

TEST_F(Recognition, FinishedUtterancesNeverChangeAgain) {
    RecognitionLog log;
    auto run = startRun(*recognizer_, log);
    const double pauseAt = 0.3 + static_cast<double>(sentence_->size()) / testing::kSpeechRate;
    appendSpeech(*run.request, joined({silence(0.3), *sentence_, silence(1.5), *second_, silence(0.5)}),
                 Delivery::Int16SampleBuffers16k);
    run.request->endAudio();
    ASSERT_TRUE(log.waitForEnd());
    const auto results = log.results();
    const auto& last = results.back();
    EXPECT_LE(wordErrorRate(std::string(kSentence) + " " + kSecondSentence, last.text), 0.2) << last.text;

    // The words of the first sentence, as the final result has them.
    const auto firstWords = [&](const RecognitionResult& result) {
        std::vector<std::pair<std::string, double>> words;
        for (const auto& segment : result.segments) {
            if (segment.timestamp > pauseAt + 0.5) break;
            words.emplace_back(result.text.substr(static_cast<std::size_t>(segment.location),
                                                  static_cast<std::size_t>(segment.length)),
                               segment.timestamp);
        }
        return words;
    };
    const auto expected = firstWords(last);
    ASSERT_GE(expected.size(), 6u);
    // Every result that has words of the second sentence has the first one exactly so.
    int checked = 0;
    for (const auto& result : results) {
        if (result.segments.empty() || result.segments.back().timestamp <= pauseAt + 0.5) continue;
        EXPECT_EQ(firstWords(result), expected) << result.text;
        ++checked;
    }
    EXPECT_GE(checked, 3);
}

TEST_F(Recognition, ACancelledTaskLeavesItsUndeliveredSpeechToTheNext) {
    RecognitionLog first;
    auto cancelled = startRun(*recognizer_, first);
    appendSpeech(*cancelled.request, joined({*sentence_, *sentence_, *sentence_}), Delivery::Int16SampleBuffers16k);
    ASSERT_TRUE(first.waitForResults(2));
    cancelled.request->endAudio();
    cancelled.task->cancel();
    const auto calls = first.callCount();
    const auto results = first.results();
    const std::string delivered = results.back().text;

    RecognitionLog second;
    auto next = startRun(*recognizer_, second);
    appendSpeech(*next.request, joined({silence(1.0), *second_, silence(0.5)}), Delivery::Int16SampleBuffers16k);
    next.request->endAudio();
    ASSERT_TRUE(second.waitForEnd());
    const auto last = second.results().back();
    for (const auto& result : second.results()) expectWellFormed(result);
    // Together the two tasks have every word once: what the first delivered
    // before it was cancelled, then the rest of its audio, then the new speech.
    const std::string script = std::string(kSentence) + " " + kSentence + " " + kSentence + " " + kSecondSentence;
    EXPECT_LE(wordErrorRate(script, delivered + " " + last.text), 0.15) << delivered << " | " << last.text;

    // The cancelled task said nothing more and never ended. The recognizer
    // serves its tasks in order, so the second one's end comes after anything
    // the first could still have said.
    EXPECT_EQ(first.callCount(), calls);
    EXPECT_TRUE(first.finalText().empty());
    EXPECT_TRUE(first.errors().empty());
}

// A task cancelled while the decoder is behind (a rotation on a busy machine):
// the next task decodes the audio left over and delivers it as it goes, with
// the decoded position on every result, not all at once at the end.
TEST_F(Recognition, TheNextTaskDeliversACancelledBacklogAsItDecodesIt) {
    RecognitionLog first;
    auto cancelled = startRun(*recognizer_, first);
    appendSpeech(*cancelled.request, joined({*sentence_, *sentence_, *sentence_, *sentence_}), Delivery::Int16SampleBuffers16k);
    cancelled.request->endAudio();
    cancelled.task->cancel();

    RecognitionLog second;
    auto next = startRun(*recognizer_, second);
    appendSpeech(*next.request, joined({silence(0.3), *second_, silence(0.5)}), Delivery::Int16SampleBuffers16k);
    next.request->endAudio();
    ASSERT_TRUE(second.waitForEnd());
    const auto results = second.results();
    ASSERT_GE(results.size(), 10u);
    const auto wordsOf = [](const RecognitionResult& result) { return testing::normalizedWords(result.text).size(); };
    EXPECT_LE(wordsOf(results.front()), 6u) << results.front().text;
    double decoded = 0;
    for (const auto& result : results) {
        ASSERT_TRUE(result.decodedSeconds) << result.text;
        EXPECT_GE(*result.decodedSeconds, decoded);
        decoded = *result.decodedSeconds;
        expectWellFormed(result);
    }
    const std::string script = std::string(kSentence) + " " + kSentence + " " + kSentence + " " + kSentence + " " + kSecondSentence;
    const std::string delivered = first.results().empty() ? std::string() : first.results().back().text;
    EXPECT_LE(wordErrorRate(script, delivered + " " + results.back().text), 0.15) << delivered << " | " << results.back().text;
}

TEST_F(Recognition, RequestWithoutAudioEndsWithAnEmptyFinalResult) {
    RecognitionLog log;
    auto run = startRun(*recognizer_, log);
    run.request->endAudio();
    ASSERT_TRUE(log.waitForEnd());
    ASSERT_EQ(log.results().size(), 1u);
    EXPECT_TRUE(log.results()[0].isFinal);
    EXPECT_EQ(log.results()[0].text, "");
    EXPECT_TRUE(log.errors().empty());
}

// Converts appended audio to silence at the decoder's rate, or fails where told.
struct FailingConverter final : media::AudioConverter {
    FailingConverter(media::AudioFormat from, media::AudioFormat to, bool failsOnInput)
        : from_(from), to_(to), failsOnInput_(failsOnInput) {}
    const media::AudioFormat& inputFormat() const override { return from_; }
    const media::AudioFormat& outputFormat() const override { return to_; }
    bool convert(const media::PcmBuffer* input, media::PcmBuffer& output) override {
        if (!input || failsOnInput_) return false;
        const auto frames = std::min(output.frameCapacity(), input->frameLength() / 3);
        std::fill_n(output.int16ChannelData(0), frames, std::int16_t{0});
        output.setFrameLength(frames);
        return true;
    }
    media::AudioFormat from_;
    media::AudioFormat to_;
    bool failsOnInput_;
};

// Audio that cannot reach the decoder fails the task, once, instead of vanishing.
TEST(RecognitionConversion, AudioThatCannotBeConvertedFailsTheTask) {
    enum class Fault { NoConverterForTheFormat, ConversionFails, DrainAtTheEndFails };
    const auto models = installedModels(installedModelFolder());
    ASSERT_FALSE(models.empty());
    for (const auto fault : {Fault::NoConverterForTheFormat, Fault::ConversionFails, Fault::DrainAtTheEndFails}) {
        SCOPED_TRACE(static_cast<int>(fault));
        auto recognizer = makePocketSphinxRecognizer(
            models.front(), [fault](const media::AudioFormat& from, const media::AudioFormat& to) -> std::unique_ptr<media::AudioConverter> {
                if (fault == Fault::NoConverterForTheFormat) return nullptr;
                return std::make_unique<FailingConverter>(from, to, fault == Fault::ConversionFails);
            });
        RecognitionLog log;
        auto run = startRun(*recognizer, log);
        appendSpeech(*run.request, silence(0.5), Delivery::Float32Pcm48kMono);
        run.request->endAudio();
        // Tasks are served in order: once a later one has ended, the failed one has said all it will.
        RecognitionLog barrier;
        auto later = startRun(*recognizer, barrier);
        later.request->endAudio();
        ASSERT_TRUE(barrier.waitForEnd());

        const auto errors = log.errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].domain, kEngineErrorDomain);
        EXPECT_EQ(errors[0].code, kRecognitionFailedCode);
        EXPECT_EQ(errors[0].description, "The speech recognizer could not convert its audio.");
        for (const auto& result : log.results()) EXPECT_FALSE(result.isFinal);
    }
}

TEST_F(Recognition, ReportsNoSpeechAfterThirtySecondsWithoutWords) {
    const Samples quiet = testing::quietNoise(31);
    RecognitionLog log;
    auto run = startRun(*recognizer_, log);
    appendSpeech(*run.request, quiet, Delivery::Int16SampleBuffers16k);
    ASSERT_TRUE(log.waitForEnd());
    ASSERT_EQ(log.errors().size(), 1u);
    EXPECT_EQ(log.errors()[0].domain, kAssistantErrorDomain);
    EXPECT_EQ(log.errors()[0].code, kNoSpeechErrorCode);
    for (const auto& result : log.results()) {
        EXPECT_FALSE(result.isFinal);
        EXPECT_EQ(result.text, "");
    }
    // Audio that arrives afterwards brings no more than the one final result
    // that every ended task gives.
    const auto calls = log.callCount();
    appendSpeech(*run.request, *sentence_, Delivery::Int16SampleBuffers16k);
    run.request->endAudio();
    // The recognizer serves its tasks in order: once a later one has ended,
    // the earlier one has had every chance to speak.
    RecognitionLog barrier;
    auto later = startRun(*recognizer_, barrier);
    later.request->endAudio();
    ASSERT_TRUE(barrier.waitForEnd());
    ASSERT_EQ(log.callCount(), calls + 1);
    EXPECT_TRUE(log.results().back().isFinal);
}

TEST_F(Recognition, ShorterSilenceIsNoError) {
    RecognitionLog log;
    auto run = startRun(*recognizer_, log);
    appendSpeech(*run.request, joined({testing::quietNoise(28), *sentence_, silence(4)}), Delivery::Int16SampleBuffers16k);
    run.request->endAudio();
    ASSERT_TRUE(log.waitForEnd());
    EXPECT_TRUE(log.errors().empty());
    // The speech after the long pause is heard (the first word may be clipped).
    const auto words = testing::normalizedWords(log.finalText());
    EXPECT_NE(std::find(words.begin(), words.end(), "fox"), words.end()) << log.finalText();
    EXPECT_NE(std::find(words.begin(), words.end(), "dog"), words.end()) << log.finalText();
}

// The measured case for contextual phrases: a name that the dictionary lacks.
TEST_F(Recognition, ContextualPhraseMakesAnUnknownNameRecognisable) {
    const std::string script = "Please send the Brisvale report to the team.";
    const Samples speech = joined({silence(0.3), synthesize(script), silence(0.5)});
    const auto recognise = [&](std::vector<std::string> phrases) {
        RecognitionLog log;
        auto run = startRun(*recognizer_, log, std::move(phrases));
        appendSpeech(*run.request, speech, Delivery::Int16SampleBuffers16k);
        run.request->endAudio();
        EXPECT_TRUE(log.waitForEnd());
        return log.finalText();
    };
    const std::string without = recognise({});
    const std::string with = recognise({"Brisvale", "quarterly planning"});
    EXPECT_EQ(without.find("Brisvale"), std::string::npos) << without;
    EXPECT_NE(with.find("Brisvale"), std::string::npos) << with;
    EXPECT_LE(wordErrorRate(script, with), 0.2) << with;
}

// Runs one request with the phrases over the speech and returns its final text.
std::string finalTextOf(SpeechRecognizer& recognizer, const Samples& speech, std::vector<std::string> phrases = {}) {
    RecognitionLog log;
    auto run = startRun(recognizer, log, std::move(phrases));
    appendSpeech(*run.request, speech, Delivery::Int16SampleBuffers16k);
    run.request->endAudio();
    EXPECT_TRUE(log.waitForEnd());
    EXPECT_TRUE(log.errors().empty());
    for (const auto& result : log.results()) expectWellFormed(result);
    return log.finalText();
}

bool hasWord(const std::string& text, const std::string& word) {
    const auto words = testing::normalizedWords(text);
    return std::find(words.begin(), words.end(), word) != words.end();
}

// Made-up words from syllables, the same every run.
class WordMaker {
public:
    std::string word(int syllables) {
        static const char* const onsets[] = {"b", "d", "gr", "k", "l", "m", "pl", "qu", "s", "st", "t", "v", "z", "br"};
        static const char* const vowels[] = {"a", "e", "i", "o", "u", "ai", "ee", "oo"};
        static const char* const codas[] = {"", "n", "r", "sh", "x", "ll", "m"};
        std::string text;
        for (int i = 0; i < syllables; ++i) {
            text += onsets[next() % std::size(onsets)];
            text += vowels[next() % std::size(vowels)];
            text += codas[next() % std::size(codas)];
        }
        return text;
    }
    std::string capitalised(int syllables) {
        auto text = word(syllables);
        text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
        return text;
    }

private:
    std::uint32_t next() { return state_ = state_ * 1664525u + 1013904223u, state_ >> 16; }
    std::uint32_t state_ = 7;
};

const std::vector<std::string> kMeetingWords = {"Siobhan",  "Kubernetes", "Anaïs",      "Nguyen",        "Okonkwo",
                                                "Grafana",  "Prometheus", "Xiomara",    "Brisvale",      "Zephyrine",
                                                "Terraform", "PostgreSQL", "Elasticsearch", "Kafka",     "Jenkins",
                                                "Ansible",  "OAuth",      "GraphQL",    "Figma",         "Jira"};
constexpr const char* kMeetingSentence = "Please ask Siobhan to restart the Kubernetes cluster before lunch.";

// Vocabularies of every kind the host may send, one after another on one
// recogniser (the dictionary grows and the phrase model is rebuilt each time),
// over real speech. A vocabulary of made-up words once crashed the decoder in
// its language-model scorer; run under AddressSanitizer too.
TEST(PocketSphinxVocabulary, EveryKindOfVocabularyDecodesSpeech) {
    auto recognizer = englishRecognizer();
    const Samples speech = joined({silence(0.3), synthesize(kMeetingSentence), silence(0.8)});
    WordMaker maker;
    std::map<std::string, std::vector<std::string>> vocabularies;
    vocabularies["meeting words"] = kMeetingWords;
    for (int i = 0; i < 40; ++i) vocabularies["product names"].push_back(maker.capitalised(2 + i % 3));
    for (int i = 0; i < 3; ++i) {
        std::string phrase;
        for (int w = 0; w < 11; ++w) phrase += (w ? " " : "") + maker.word(1 + w % 3);
        vocabularies["long made-up phrases"].push_back(phrase);
    }
    vocabularies["acronyms and symbols"] = {"IT", "US", "SQL", "AWS", "K8s", "CI/CD", "HTTP/2", "Node.js", "C++", "C#",
                                            "R&D", "50%", "v2.0", "3D", "--", "...", "user@example.com", "The Who"};
    vocabularies["accented and other scripts"] = {"Anaïs", "Zoë", "Björk", "José", "Nguyễn", "François", "Łukasz",
                                                  "Søren", "Dvořák", "Москва", "東京", "Ἀθῆναι"};
    for (int i = 0; i < 100; ++i) {
        std::string phrase = maker.capitalised(2);
        while (phrase.size() < 80) phrase += " " + maker.word(1 + i % 3);
        phrase.resize(80);
        vocabularies["100 phrases of 80 units"].push_back(phrase);
    }
    vocabularies["none"] = {};
    for (const auto& [name, phrases] : vocabularies) {
        SCOPED_TRACE(name);
        const std::string text = finalTextOf(*recognizer, speech, phrases);
        EXPECT_TRUE(hasWord(text, "restart") || hasWord(text, "lunch")) << text;
        if (name == "meeting words") {
            EXPECT_NE(text.find("Siobhan"), std::string::npos) << text;
            EXPECT_NE(text.find("Kubernetes"), std::string::npos) << text;
        }
    }
    // The first vocabulary again, after the dictionary grew by all the others.
    const std::string again = finalTextOf(*recognizer, speech, kMeetingWords);
    EXPECT_NE(again.find("Kubernetes"), std::string::npos) << again;
}

TEST_F(Recognition, PhrasesKeepTheirAccentsAndLeaveCommonWordsAlone) {
    // The name as it is said, "ah-nah-EES" (flite reads "Anais" as an English
    // word, rhyming with "okay").
    const std::string script = "Please ask ah nah ees whether it works before the meeting.";
    const std::string text = finalTextOf(*recognizer_, joined({silence(0.3), synthesize(script), silence(0.8)}), {"Anaïs", "IT"});
    EXPECT_NE(text.find("Anaïs"), std::string::npos) << text;
    EXPECT_TRUE(hasWord(text, "it")) << text;
    EXPECT_EQ(text.find("IT"), std::string::npos) << text;
}

// Speech after a long quiet keeps its first word, also when it begins in the
// second between the no-speech error and the next request.
TEST_F(Recognition, SpeechAfterLongQuietKeepsItsFirstWord) {
    const Samples sentence = synthesize("Seven wooden boats sailed slowly across the bay.");
    // What the decoder makes of the sentence without the quiet.
    const std::string expected = finalTextOf(*englishRecognizer(), joined({testing::quietNoise(1), sentence, silence(0.8)}));
    ASSERT_EQ(testing::normalizedWords(expected).front(), "seven") << expected;
    const auto expectHeardAsUsual = [&](const std::string& text) {
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(testing::normalizedWords(text).front(), "seven") << text;
        EXPECT_LE(wordErrorRate(expected, text), 0.25) << text;
    };
    {
        SCOPED_TRACE("after 25 s of quiet");
        expectHeardAsUsual(finalTextOf(*recognizer_, joined({testing::quietNoise(25), sentence, silence(0.8)})));
    }
    {
        SCOPED_TRACE("begun before the next request");
        RecognitionLog quiet;
        auto first = startRun(*recognizer_, quiet);
        // The recognizer is woken per 100 ms of appended audio, so up to 100 ms
        // of the end may wait for the next append: 30.3 s make sure that 30 s are decoded.
        appendSpeech(*first.request, testing::quietNoise(30.3), Delivery::Int16SampleBuffers16k);
        ASSERT_TRUE(quiet.waitForEnd());
        ASSERT_EQ(quiet.errors().size(), 1u);
        EXPECT_EQ(quiet.errors()[0].code, kNoSpeechErrorCode);
        // As the lane does: one more second of audio to the old request, the next request then.
        const std::size_t early = testing::kSpeechRate * 6 / 10;
        appendSpeech(*first.request, joined({testing::quietNoise(0.4), Samples(sentence.begin(), sentence.begin() + early)}),
                     Delivery::Int16SampleBuffers16k);
        first.request->endAudio();
        first.task->cancel();
        expectHeardAsUsual(finalTextOf(*recognizer_, joined({Samples(sentence.begin() + early, sentence.end()), silence(0.8)})));
    }
}

// A request cancelled at any point of running speech (a forced rotation):
// what its task delivered and what the next task delivers make the words of
// one request over the whole speech, but for the word at the cut. A caller
// that takes only the settled words and hands the rest on gets exactly the
// words of one request: the words after the cut are decoded with what follows
// them. The cuts fall inside words and between them.
TEST_F(Recognition, NoWordIsLostOrRepeatedWhereARequestIsCut) {
    const std::string script = "The small station stood on good soil near the hill, and the families asked if the boats would come.";
    const Samples speech = synthesize(script);
    const std::string whole = finalTextOf(*englishRecognizer(), joined({silence(0.3), speech, silence(0.8)}));
    const auto wholeWords = testing::normalizedWords(whole);
    const double seconds = static_cast<double>(speech.size()) / testing::kSpeechRate;
    // What the caller took before the cut: every word it was given, the settled
    // ones only, or the words of an earlier result, the last one still on its
    // way to it (a caller that changes its request just then).
    enum class Taken { All, Settled, BeforeTheLastResult };
    for (const Taken taken : {Taken::All, Taken::Settled, Taken::BeforeTheLastResult}) {
        const bool settledOnly = taken == Taken::Settled;
        for (const double cutAt : {0.35, 0.5, 0.62, 0.78, 0.9}) {
            SCOPED_TRACE(std::string(taken == Taken::All       ? "all words taken, "
                                     : taken == Taken::Settled ? "settled words taken, "
                                                               : "the last result unseen, ") +
                         "cut at " + std::to_string(cutAt * seconds));
            auto recognizer = englishRecognizer();
            const auto cut = speech.begin() + static_cast<std::ptrdiff_t>(cutAt * static_cast<double>(speech.size()));
            RecognitionLog first;
            auto before = startRun(*recognizer, first);
            const Samples heard = joined({silence(0.3), Samples(speech.begin(), cut)});
            appendSpeech(*before.request, heard, Delivery::Int16SampleBuffers16k);
            // Let the decoder catch up, as it does in real time, then cut. It
            // loads its model first, and on a busy machine it may be seconds
            // behind. It reports progress every 100 ms of audio and takes up
            // the rest of a 100 ms step only with the next append.
            const double heardSeconds = static_cast<double>(heard.size()) / testing::kSpeechRate;
            ASSERT_TRUE(first.waitForDecoded(heardSeconds - 0.25)) << "the decoder never caught up";
            std::size_t calls = 0;
            do {
                calls = first.callCount();
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            } while (first.callCount() != calls);
            std::string delivered;
            // What the decoder had said at the cut, for a failure to show.
            std::ostringstream atCut;
            const auto results = first.results();
            if (!results.empty()) {
                const auto& last = results.back();
                atCut << "at the cut: " << results.size() << " results, decoded to "
                      << last.decodedSeconds.value_or(-1) << " s, settled to " << last.settledSeconds.value_or(-1)
                      << " s, word ends:";
                for (const auto& segment : last.segments) atCut << ' ' << segment.timestamp + segment.duration;
                if (taken == Taken::All) {
                    delivered = last.text;
                } else if (taken == Taken::BeforeTheLastResult) {
                    // As the lane does: it took all of the latest result it saw, and says where its words end.
                    const auto seen = std::find_if(results.rbegin(), results.rend(), [&](const auto& result) {
                        return result.segments.size() < last.segments.size();
                    });
                    double takenEnd = 0;
                    if (seen != results.rend()) {
                        delivered = seen->text;
                        if (!seen->segments.empty()) takenEnd = seen->segments.back().timestamp + seen->segments.back().duration;
                    }
                    before.task->cancelKeepingWordsAfter(takenEnd);
                } else {
                    // As the lane does: the leading words that end where the words are settled.
                    ASSERT_TRUE(last.settledSeconds);
                    double takenEnd = 0;
                    for (const auto& segment : last.segments) {
                        if (segment.timestamp + segment.duration > *last.settledSeconds + 1e-6) break;
                        delivered = last.text.substr(0, static_cast<std::size_t>(segment.location + segment.length));
                        takenEnd = segment.timestamp + segment.duration;
                    }
                    before.task->cancelKeepingWordsAfter(takenEnd);
                }
            }
            // As the lane does: the task is cancelled before its audio ends.
            before.task->cancel();  // no-op after cancelKeepingWordsAfter
            before.request->endAudio();
            const std::string after = finalTextOf(*recognizer, joined({Samples(cut, speech.end()), silence(0.8)}));
            const auto joinedWords = testing::normalizedWords(delivered + " " + after);
            if (settledOnly) {
                EXPECT_EQ(joinedWords, wholeWords) << delivered << " | " << after << "\n" << whole << "\n" << atCut.str();
                continue;
            }
            // The words delivered just before the cut were heard without what
            // follows them and may differ from what the whole speech gives: a
            // word cut in two is heard as two ("the fam..." as "if that", then
            // "families" after the cut), or two as one ("yes ju..." as
            // "gestures"). Beyond that one word, none goes missing and none
            // comes twice.
            EXPECT_LE(std::abs(static_cast<long>(joinedWords.size()) - static_cast<long>(wholeWords.size())), 1)
                << delivered << " | " << after << "\n" << whole << "\n" << atCut.str();
            EXPECT_LE(wordErrorRate(whole, delivered + " " + after) * static_cast<double>(wholeWords.size()), 2.0)
                << delivered << " | " << after << "\n" << whole;
        }
    }
}

// Running speech without a pause for the decoder's voice activity to end an
// utterance: the recognizer cuts at its 20 s and 30 s limits, in speech, and
// decodes the last words before each cut again with what follows. No word is
// lost or repeated there, and the text is as good as one pass that ends its
// utterances only where the voice activity ends.
TEST(RecognitionLimits, CutsInRunningSpeechLoseAndRepeatNoWord) {
    // Sentences one after the other, without the pauses of a continuous track.
    struct {
        Samples audio;
        std::string script;
    } track;
    for (const char* sentence :
         {"The farmer asked about the wooden boats before lunch.", "My sister walked past the small station near the hill.",
          "The old captain painted the red house after the storm.", "A young teacher carried the heavy boxes in the morning.",
          "The families looked at the quiet garden on a cold day.", "Our neighbour talked about the river bank with great care.",
          "The small team cleaned the long letter every summer.", "Every driver counted the new bridge unless it rained.",
          "The doctor repaired the green fields for a whole week.", "His brother visited the good soil at the market.",
          "The farmer walked past the red house near the hill.", "My sister carried the wooden boats after the storm.",
          "The old captain looked at the small station before lunch.", "A young teacher talked about the heavy boxes every summer.",
          "The families cleaned the quiet garden in the morning.", "Our neighbour counted the river bank on a cold day."}) {
        track.audio = joined({track.audio, synthesize(sentence)});
        track.script += std::string(track.script.empty() ? "" : " ") + sentence;
    }
    auto decoder = Decoder::load(installedModels(installedModelFolder()).at(0));
    ASSERT_TRUE(decoder && decoder->startStream());
    std::string batch;
    double longestUtterance = 0;
    for (const auto& words : testing::batchUtterances(*decoder, track.audio)) {
        if (!words.empty()) {
            longestUtterance = std::max(longestUtterance, (words.back().endFrame - words.front().startFrame) / 100.0);
        }
        for (const auto& word : words) batch += (batch.empty() ? "" : " ") + word.text;
    }
    // Speech that runs past 20 s without a pause: the recognizer has to cut in it.
    ASSERT_GT(longestUtterance, RecognizerTiming::kMaxUtteranceSeconds + 1) << batch;

    const std::string text = finalTextOf(*englishRecognizer(), joined({track.audio, silence(0.8)}));
    const auto helperWords = testing::normalizedWords(text);
    const auto batchWords = testing::normalizedWords(batch);
    EXPECT_NEAR(static_cast<double>(helperWords.size()), static_cast<double>(batchWords.size()), 2.0)
        << text << "\n" << batch;
    EXPECT_LE(wordErrorRate(track.script, text), wordErrorRate(track.script, batch) + 0.02) << text << "\n" << batch;
}

TEST(PocketSphinxEngine, WritesNothingToStandardError) {
    testing::TemporaryFolder folder;
    const auto capturePath = (folder.path() / "stderr.txt").string();
    fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int capture = open(capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(capture, 0);
    dup2(capture, STDERR_FILENO);
    {
        auto recognizer = makePocketSphinxService(scheduler())->recognizer("en-US");
        ASSERT_TRUE(recognizer && recognizer->isAvailable());
        RecognitionLog log;
        auto run = startRun(*recognizer, log, {"Brisvale", "xqzt", "C++", "naïve"});
        appendSpeech(*run.request, synthesize(kSentence), Delivery::Float32Pcm48kMono);
        run.request->endAudio();
        log.waitForEnd();
    }
    fflush(stderr);
    dup2(saved, STDERR_FILENO);
    close(saved);
    close(capture);
    std::ifstream written(capturePath);
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "");
}

}  // namespace
}  // namespace brisvale::consumers::pocketsphinx
