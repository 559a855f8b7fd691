// Dictation on the paths a host takes every day, through a private audio
// server with flite speech: a real vocabulary, names with accents next to
// common words, speech after a long quiet, and minutes of running speech
// across the lane's forced rotations.
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/AudioServer.h"
#include "support/BatchUtterances.h"
#include "support/ContinuousSpeech.h"
#include "support/Process.h"
#include "support/SpeechFixture.h"
#include "HeardSoFar.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct Dictation {
    std::vector<json> events;
    int status = -1;

    std::string finalText() const {
        std::string text;
        for (const auto& event : events) {
            if (event.value("type", "") != "transcript" || !event.value("final", false)) continue;
            text += (text.empty() ? "" : " ") + event.value("text", "");
        }
        return text;
    }
    std::size_t count(const std::string& type, const std::string& reason = {}) const {
        std::size_t found = 0;
        for (const auto& event : events) {
            if (event.value("type", "") == type && (reason.empty() || event.value("reason", "") == reason)) ++found;
        }
        return found;
    }
};

// brisvale-audio --source me (with the vocabulary, if any) hearing the samples
// on the virtual microphone, stopped once it has heard what `heard` asks for
// (or after a generous bound, when it never does).
Dictation dictate(const Samples& audio, const std::vector<std::string>& phrases,
                  const std::function<bool(const std::string&)>& heard) {
    Dictation dictation;
    AudioServer server;
    EXPECT_TRUE(server.ready()) << server.failure();
    if (!server.ready()) return dictation;
    TemporaryFolder folder;
    const auto wav = (folder.path() / "speech.wav").string();
    writeWav16(wav, audio);
    std::vector<std::string> arguments{BRISVALE_AUDIO_BINARY, "--source", "me"};
    if (!phrases.empty()) arguments.push_back("--configured-input");
    Process helper(arguments, Process::Options{server.environment(), false});
    if (!phrases.empty()) helper.write(json{{"type", "configure"}, {"phrases", phrases}}.dump() + "\n");
    EXPECT_TRUE(helper.waitForEvent("ready", 30s));
    for (;;) {
        const auto source = helper.waitForEvent("source", 5s);
        EXPECT_TRUE(source);
        if (!source || source->value("ready", false)) break;
    }
    auto player = server.startPlaying(wav, "micfeed");
    while (!player->wait(0ms)) helper.readLine(20ms);
    EXPECT_TRUE(waitUntilHeard(helper, heard)) << "the helper never heard the end of the speech";
    helper.write("stop\n");
    const std::string rest = helper.readRemainingOutput();
    for (const auto& line : helper.lines()) dictation.events.push_back(json::parse(line));
    for (auto& event : parseEvents(rest)) dictation.events.push_back(std::move(event));
    dictation.status = helper.wait().value_or(-1);
    EXPECT_EQ(helper.readStderr(), "");
    return dictation;
}

Dictation dictate(const Samples& audio, const std::vector<std::string>& phrases, const std::string& lastWord) {
    return dictate(audio, phrases, [&lastWord](const std::string& text) { return hasWord(text, lastWord); });
}

void expectCleanEnd(const Dictation& dictation) {
    EXPECT_EQ(dictation.status, 0);
    EXPECT_EQ(dictation.count("error"), 0u);
    ASSERT_FALSE(dictation.events.empty());
    EXPECT_EQ(dictation.events.back(), (json{{"type", "stopped"}}));
}

TEST(EverydayDictation, MeetingVocabularyWithItsSentence) {
    const std::vector<std::string> vocabulary = {"Siobhan", "Kubernetes", "Anaïs", "Nguyen", "Okonkwo", "Grafana", "Prometheus",
                                                 "Xiomara", "Brisvale", "Zephyrine", "Terraform", "PostgreSQL", "Elasticsearch",
                                                 "Kafka", "Jenkins", "Ansible", "OAuth", "GraphQL", "Figma", "Jira"};
    const auto dictation = dictate(
        joined({quietNoise(0.5), synthesize("Please ask Siobhan to restart the Kubernetes cluster before lunch."), quietNoise(1)}),
        vocabulary, "lunch");
    expectCleanEnd(dictation);
    const std::string text = dictation.finalText();
    EXPECT_NE(text.find("Siobhan"), std::string::npos) << text;
    EXPECT_NE(text.find("Kubernetes"), std::string::npos) << text;
    EXPECT_NE(text.find("lunch"), std::string::npos) << text;
}

TEST(EverydayDictation, AccentedNameAndAnAcronymOfACommonWord) {
    // The name as it is said, "ah-nah-EES" (flite reads "Anais" as an English word).
    const auto dictation = dictate(
        joined({quietNoise(0.5), synthesize("Please ask ah nah ees whether it works before the meeting."), quietNoise(1)}),
        {"Anaïs", "IT"}, "meeting");
    expectCleanEnd(dictation);
    const std::string text = dictation.finalText();
    EXPECT_NE(text.find("Anaïs"), std::string::npos) << text;
    const auto words = normalizedWords(text);
    EXPECT_NE(std::find(words.begin(), words.end(), "it"), words.end()) << text;
    EXPECT_EQ(text.find("IT"), std::string::npos) << text;
}

TEST(EverydayDictation, SentenceAfterLongQuietKeepsItsFirstWord) {
    const auto dictation =
        dictate(joined({quietNoise(25), synthesize("Seven wooden boats sailed slowly across the bay."), quietNoise(1)}), {}, "bay");
    expectCleanEnd(dictation);
    // The first word is kept when something was heard for it before "wooden":
    // through PipeWire the decoder now and then hears "seven" as "chevron",
    // which is a matter of its accuracy, not a lost word.
    const auto words = normalizedWords(dictation.finalText());
    const auto wooden = std::find(words.begin(), words.end(), "wooden");
    ASSERT_NE(wooden, words.end()) << dictation.finalText();
    EXPECT_NE(wooden, words.begin()) << dictation.finalText();
}

// Two minutes without a pause long enough for a commit: the lane rotates by
// force twice, and its final text loses no word against one offline pass of
// the same decoder over the same audio, and is as accurate.
TEST(EverydayDictation, RunningSpeechLosesNoWordAtForcedRotations) {
    const auto track = continuousTrack(120);

    namespace ps = consumers::pocketsphinx;
    auto decoder = ps::Decoder::load(ps::installedModels(ps::installedModelFolder()).at(0));
    ASSERT_TRUE(decoder && decoder->startStream());
    std::string batch;
    for (const auto& words : batchUtterances(*decoder, track.audio)) {
        for (const auto& word : words) batch += (batch.empty() ? "" : " ") + word.text;
    }

    // Heard to the end: as many words as the batch pass found, less the slack checked below.
    const std::size_t batchWords = normalizedWords(batch).size();
    const auto dictation = dictate(track.audio, {}, [batchWords](const std::string& heard) {
        return normalizedWords(heard).size() + 3 >= batchWords;
    });
    expectCleanEnd(dictation);
    EXPECT_GE(dictation.count("recognizer-started", "rotation"), 2u);

    const std::string text = dictation.finalText();
    const double helperError = wordErrorRate(track.script, text);
    const double batchError = wordErrorRate(track.script, batch);
    // A forced rotation makes final only what the recogniser has settled, so
    // the words around it are decoded with what follows them, as in one pass.
    // continuous_bench holds the helper to half a point of the batch decoder;
    // here, on a machine that may be busy with other tests, two points.
    EXPECT_LE(helperError, batchError + 0.02) << "helper: " << text << "\nbatch: " << batch;
    // Lost words show as a shorter text.
    EXPECT_GE(normalizedWords(text).size() + 3, normalizedWords(batch).size()) << text;
}

}  // namespace
}  // namespace brisvale::testing
