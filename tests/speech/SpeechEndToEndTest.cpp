// brisvale-audio as the host runs it for on-device dictation: flite speech
// played into the virtual microphone ("me") or on the virtual speaker ("them")
// of a private audio server, transcribed by the real recogniser.
#include "support/AudioServer.h"
#include "support/Process.h"
#include "support/SpeechFixture.h"
#include "HeardSoFar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kScript =
    "The quick brown fox jumps over the lazy dog. Please call me back after lunch tomorrow.";

// The two fields belong together: speech played into the sink has to come out on the side that the
// helper listens to, or the test hears nothing.
struct Source {
    std::string name;  // --source
    std::string sink;  // where the speech is played
};

// Copies the matching events in their order of arrival. An event without a type counts as type ""
// instead of throwing.
std::vector<json> ofType(const std::vector<json>& events, const std::string& type) {
    std::vector<json> found;
    for (const auto& event : events) {
        if (event.value("type", "") == type) found.push_back(event);
    }
    return found;
}

// Joins the final texts with single spaces, so "call me" and "back" give "call me back".
// Provisional texts are left out because a later text replaces them, and counting them would
// repeat words.
std::string finalText(const std::vector<json>& events) {
    std::string text;
    for (const auto& event : ofType(events, "transcript")) {
        if (!event["final"].get<bool>()) continue;
        if (!text.empty()) text += ' ';
        text += event["text"].get<std::string>();
    }
    return text;
}

// Each test runs once per Source, with a new server every time. The order within a test is: make
// the speech file, start the helper, wait until it captures, play, wait for the text, then stop
// and collect.
class SpeechEndToEnd : public ::testing::TestWithParam<Source> {
protected:
    // A fatal failure here keeps the test body from running, but TearDown() still runs, which is
    // why it must cope with a helper that was never started.
    void SetUp() override {
        server_ = std::make_unique<AudioServer>();
        ASSERT_TRUE(server_->ready()) << server_->failure();
    }
    // The helper is a client of the server, so it goes first; the other order would take the
    // server away from under a running helper.
    void TearDown() override {
        helper_.reset();
        server_.reset();
    }

    std::string speechFile(const std::string& text, const std::string& name) {
        const auto path = (folder_.path() / name).string();
        synthesizeToFile(text, path);
        return path;
    }

    // The server's environment makes the helper connect to the private server. Its stdin has to
    // stay open, because stopAndCollect() writes the stop command there.
    void startHelper(const std::string& source, std::vector<std::string> extra = {}) {
        std::vector<std::string> arguments{BRISVALE_AUDIO_BINARY, "--source", source};
        arguments.insert(arguments.end(), extra.begin(), extra.end());
        helper_ = std::make_unique<Process>(arguments, Process::Options{server_->environment(), false});
    }

    // Reads until "ready" and a meter reading that says the source is ready.
    void waitUntilCapturing() {
        // A failed ASSERT leaves only this function, so the calling test carries on after it.
        ASSERT_TRUE(helper_->waitForEvent("ready")) << "no ready event";
        // Source events that say ready false are passed over, and each round has its own 5 s.
        // Speech played before the source is ready could lose its first words.
        for (;;) {
            const auto source = helper_->waitForEvent("source", 5s);
            ASSERT_TRUE(source) << "no source event with ready true";
            if (source->value("ready", false)) break;
        }
    }

    // Plays the file into the sink while reading events (a host that does not
    // read would stall the helper).
    void playWhileReading(const std::string& file, const std::string& sink) {
        auto player = server_->startPlaying(file, sink);
        while (!player->wait(0ms)) helper_->readLine(20ms);
        // The loop has already seen the player end, so this call just fetches its exit status.
        EXPECT_EQ(player->wait(), 0) << player->readStderr();
    }

    // Lines read earlier come first and the remaining output after them, which keeps the events in
    // the order the helper wrote them. The checks on the last event depend on that order.
    std::vector<json> stopAndCollect() {
        helper_->write("stop\n");
        const std::string rest = helper_->readRemainingOutput();
        std::vector<json> events;
        for (const auto& line : helper_->lines()) events.push_back(json::parse(line));
        for (auto& event : parseEvents(rest)) events.push_back(std::move(event));
        // These are EXPECT checks because an ASSERT can't be used in a function that returns a
        // value.
        EXPECT_EQ(helper_->wait(), 0);
        EXPECT_EQ(helper_->readStderr(), "");
        EXPECT_FALSE(events.empty());
        // Calling back() on an empty vector is undefined, so the last event is compared only when
        // there is one.
        if (!events.empty()) {
            EXPECT_EQ(events.back(), (json{{"type", "stopped"}}));
        }
        return events;
    }

    TemporaryFolder folder_;
    std::unique_ptr<AudioServer> server_;
    std::unique_ptr<Process> helper_;
};

// Covers the normal run from start to stop: a start event, several provisional texts, final text
// while still running, and a whole text close to the script.
TEST_P(SpeechEndToEnd, TranscribesSpeechWithProvisionalAndFinalText) {
    const Source source = GetParam();
    const auto speech = speechFile(kScript, "speech.wav");
    startHelper(source.name);
    waitUntilCapturing();
    playWhileReading(speech, source.sink);
    // Stable text becomes final while the helper runs (2 s after it last
    // changed), not only at the stop: wait for the last word, then for final text.
    EXPECT_TRUE(waitUntilHeard(*helper_, "tomorrow"));
    // waitUntilHeard() also accepts provisional text, and a final event may have been read already
    // during playback. The lines read so far are therefore searched first; waiting straight away
    // could miss an event that has already passed.
    bool finalBeforeStop = false;
    for (const auto& line : helper_->lines()) {
        const json event = json::parse(line);
        finalBeforeStop = finalBeforeStop || (event.value("type", "") == "transcript" && event["final"].get<bool>());
    }
    if (!finalBeforeStop) {
        finalBeforeStop = helper_->waitForEvent(
            [](const json& event) { return event.value("type", "") == "transcript" && event.value("final", false); }, 60s)
            .has_value();
    }
    EXPECT_TRUE(finalBeforeStop);
    const auto events = stopAndCollect();

    const auto started = ofType(events, "recognizer-started");
    ASSERT_FALSE(started.empty());
    // The whole object is compared, so an additional field in the event would fail this too.
    EXPECT_EQ(started.front(), (json{{"type", "recognizer-started"}, {"speaker", source.name}, {"reason", "startup"}}));
    const auto transcripts = ofType(events, "transcript");
    std::size_t provisional = 0;
    std::size_t final = 0;
    for (const auto& event : transcripts) {
        EXPECT_EQ(event["speaker"], source.name);
        (event["final"].get<bool>() ? final : provisional) += 1;
    }
    // Five or more provisional texts show that the text grows during the speech instead of
    // arriving in one piece.
    EXPECT_GE(provisional, 5u);
    EXPECT_GE(final, 1u);
    const std::string text = finalText(events);
    EXPECT_LE(wordErrorRate(kScript, text), 0.2) << text;
}

// Stops the helper as soon as the last word shows up, so that text which is still provisional has
// to be finished by the stop itself.
TEST_P(SpeechEndToEnd, StopWithPendingTextGivesItAsFinalBeforeStopped) {
    const Source source = GetParam();
    const auto speech = speechFile("Please call me back after lunch tomorrow.", "short.wav");
    startHelper(source.name);
    waitUntilCapturing();
    playWhileReading(speech, source.sink);
    // The last word is recognised, but not yet 2 s stable.
    EXPECT_TRUE(waitUntilHeard(*helper_, "tomorrow"));
    const auto events = stopAndCollect();

    // The pending text at the stop is the last provisional text; it comes back
    // as final text right before "stopped", and nothing is lost.
    ASSERT_GE(events.size(), 2u);
    const auto transcripts = ofType(events, "transcript");
    ASSERT_FALSE(transcripts.empty());
    const json& last = transcripts.back();
    EXPECT_TRUE(last["final"].get<bool>()) << last;
    // Finds the last transcript's place among all events by value. Should an equal event occur
    // earlier, the later index overwrites it.
    std::size_t lastIndex = 0;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i] == last) lastIndex = i;
    }
    // Only source events may stand between the last transcript and the closing "stopped", which
    // the bound leaves out. With 10 events and the last transcript at index 7, just index 8 is
    // checked.
    for (std::size_t i = lastIndex + 1; i + 1 < events.size(); ++i) EXPECT_EQ(events[i]["type"], "source") << events[i];
    // With seven reference words, one wrong word passes (0.14) and two fail (0.29).
    EXPECT_LE(wordErrorRate("Please call me back after lunch tomorrow.", finalText(events)), 0.2) << finalText(events);
}

INSTANTIATE_TEST_SUITE_P(Sources, SpeechEndToEnd,
                         ::testing::Values(Source{"me", "micfeed"}, Source{"them", "spk"}),
                         [](const ::testing::TestParamInfo<Source>& source) {
                             // GoogleTest needs unique test names. Any source other than "me" is
                             // named "SystemAudio", so a third source needs its own name here.
                             return source.param.name == "me" ? "Microphone" : "SystemAudio";
                         });

// Checks that a phrase sent in the configure message comes out in the final text, spelled as
// configured.
TEST(SpeechVocabulary, ConfiguredPhraseIsRecognisedEndToEnd) {
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    TemporaryFolder folder;
    const auto speech = (folder.path() / "name.wav").string();
    // A first sentence and a pause let the recogniser settle on the channel,
    // as the start of a conversation does; the name comes in the second one.
    const auto greeting = (folder.path() / "greeting.wav").string();
    const auto name = (folder.path() / "name-only.wav").string();
    synthesizeToFile("Good morning, everyone.", greeting);
    synthesizeToFile("Please send the Brisvale report to the team.", name);
    // Adds no silence before the greeting and 1.2 s after it; the next sox call joins this and the
    // second sentence into one file.
    const Completed paused = runToEnd({"/usr/bin/sox", greeting, (folder.path() / "pause.wav").string(), "pad", "0", "1.2"});
    ASSERT_EQ(paused.status, 0) << paused.err;
    const Completed withPause = runToEnd({"/usr/bin/sox", (folder.path() / "pause.wav").string(), name, speech});
    ASSERT_EQ(withPause.status, 0) << withPause.err;
    Process helper({BRISVALE_AUDIO_BINARY, "--source", "me", "--configured-input"},
                   Process::Options{server.environment(), false});
    // The line feed stands outside the raw string because inside it "\n" would be two plain
    // characters and the line would not end.
    helper.write(R"({"type":"configure","phrases":["Brisvale","quarterly planning"]})" "\n");
    ASSERT_TRUE(helper.waitForEvent("ready"));
    for (;;) {
        const auto source = helper.waitForEvent("source", 5s);
        ASSERT_TRUE(source);
        if (source->value("ready", false)) break;
    }
    auto player = server.startPlaying(speech, "micfeed");
    while (!player->wait(0ms)) helper.readLine(20ms);
    EXPECT_TRUE(waitUntilHeard(helper, "team"));
    helper.write("stop\n");
    const std::string rest = helper.readRemainingOutput();
    std::vector<json> events;
    for (const auto& line : helper.lines()) events.push_back(json::parse(line));
    for (auto& event : parseEvents(rest)) events.push_back(std::move(event));
    EXPECT_EQ(helper.wait(), 0);
    EXPECT_EQ(helper.readStderr(), "");
    const std::string text = finalText(events);
    // The search is case-sensitive, so "brisvale" in lower case would not pass.
    EXPECT_NE(text.find("Brisvale"), std::string::npos) << text;
}

// The helper runs to its end here without a stop command. Comparing the whole list means that
// exactly one event may be printed.
TEST(ScreenPermissionProcess, GrantedWhenTheServerHasASinkToMonitor) {
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    const Completed run = runToEnd({BRISVALE_AUDIO_BINARY, "--request-screen-permission"}, "", 20s, server.environment());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(parseEvents(run.out), (std::vector<json>{{{"type", "screen-permission"}, {"granted", true}}}));
    EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace brisvale::testing
