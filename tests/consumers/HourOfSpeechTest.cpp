// An hour of scripted speech through one lane on the virtual clock: every word
// that the speech service delivered to the lane's current request reaches the
// host in final text exactly once and in order, across every kind of restart.
#include "consumers/RecognitionLane.h"
#include "protocol/Emit.h"
#include "runtime/VirtualScheduler.h"
#include "support/FakeSpeechService.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

// Splits at white space, so empty text gives no words. Scripted words contain no spaces and each
// stays one item.
std::vector<std::string> wordsOf(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

// Speech on the audio time line: utterances of unique words, with pauses that
// are short (no commit), long enough for a 2 s commit, or long silences; some
// utterances untimed, some ending in a final result; every five minutes a
// monologue that runs past the 45 s and 55 s marks of its request.
class ScriptWriter {
public:
    // Fills the time line up to until, in seconds. The cursor is not reset, so a writer serves for
    // one script.
    SpeechScript write(double until) {
        SpeechScript script;
        script.noSpeechTimeout = 8.0;
        double nextMonologue = 120.0;
        // An ordinary turn takes at most 10 words of 0.65 s and a 40 s pause, 46.5 s in all, so
        // one that starts before this limit ends well before the closing utterance.
        while (cursor_ < until - 80.0) {
            if (cursor_ >= nextMonologue) {
                const double end = cursor_ + uniform(62.0, 80.0);
                while (cursor_ < end) {
                    script.utterances.push_back(utterance(count(3, 8), true, false));
                    // With the gap of up to 0.15 s after a word, the silence stays at or below
                    // 1.35 s, too short for the 2 s commit.
                    cursor_ += uniform(0.2, 1.2);
                }
                cursor_ += uniform(2.5, 4.0);
                // Added to the planned time and not to the cursor, so late starts do not
                // accumulate: 120, 420, 720 and so on.
                nextMonologue += 300.0;
                continue;
            }
            const double kind = uniform(0.0, 1.0);
            // One draw decides both flags: below 0.15 untimed, from 0.15 to 0.30 timed with a
            // final result, above that timed without one. An untimed utterance therefore has no
            // final result.
            const bool timed = kind >= 0.15;
            const bool final = kind >= 0.15 && kind < 0.30;
            // About one utterance in ten is a single word, which has no second start time to
            // compare with and so cannot be committed by time.
            const int words = uniform(0.0, 1.0) < 0.1 ? 1 : count(2, 10);
            script.utterances.push_back(utterance(words, timed, final));
            const double pause = uniform(0.0, 1.0);
            // About 60 % of the pauses are too short for a commit, 30 % allow one, and 10 % last
            // longer than the no-speech timeout of 8 s.
            cursor_ += pause < 0.6 ? uniform(0.3, 1.5) : pause < 0.9 ? uniform(2.2, 6.0) : uniform(10.0, 40.0);
        }
        // The last words are still pending when the lane stops.
        cursor_ = until - 3.0;
        // Four words take between 1.0 and 2.45 s, so speech ends 0.55 to 2 s before the end of the
        // audio.
        script.utterances.push_back(utterance(4, true, false));
        return script;
    }
    int wordCount() const { return words_; }

private:
    // Places words from the cursor onwards and moves it past them, so words do not overlap and the
    // caller adds only the pause.
    ScriptedUtterance utterance(int wordCount, bool timed, bool final) {
        // The stems mix one to four UTF-8 bytes per character, and one lies outside the BMP, so
        // byte offsets and UTF-16 offsets differ in the texts.
        static const char* const stems[] = {"alpha", "caf\u00E9", "na\u00EFve", "\u65E5\u672C", "\U0001F3B5note",
                                            "stra\u00DFe", "\u03A9mega", "zulu"};
        ScriptedUtterance utterance;
        utterance.timed = timed;
        utterance.endsWithFinalResult = final;
        for (int i = 0; i < wordCount; ++i) {
            ScriptedWord word;
            // The running number makes each word unique, for example "alpha0" and later "alpha8".
            // Counting words exactly once depends on this.
            word.text = std::string(stems[words_ % std::size(stems)]) + std::to_string(words_);
            ++words_;
            word.start = cursor_;
            word.end = cursor_ + uniform(0.25, 0.5);
            cursor_ = word.end + uniform(0.0, 0.15);
            utterance.words.push_back(std::move(word));
        }
        return utterance;
    }
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(random_); }
    // Both ends are included, unlike uniform(), which leaves out the high end.
    int count(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }

    // The fixed seed repeats the script from run to run with the same standard library. The
    // minimum counts in the test depend on what it draws, so a change in the order of draws can
    // move them.
    std::mt19937 random_{20261216};
    double cursor_ = 1.0;
    int words_ = 0;
};

struct TimedEvent {
    // Virtual uptime at the moment the event was emitted.
    runtime::Duration at;
    nlohmann::json event;
};

TEST(HourOfSpeechTest, EveryDeliveredWordBecomesFinalTextExactlyOnce) {
    constexpr double kHour = 3600.0;
    runtime::VirtualScheduler scheduler;
    FakeSpeechService service(scheduler, FakeSpeechService::kTypicalDelay);
    auto recognizer = service.addRecognizer("en-US");
    ScriptWriter writer;
    recognizer->playScript(writer.write(kHour));

    std::vector<TimedEvent> timeline;
    // Installed before the lane starts, because the startup event is counted too.
    protocol::ScopedEventSink sink(
        [&](std::string_view line) { timeline.push_back({scheduler.uptime(), nlohmann::json::parse(line)}); });

    std::vector<std::string> failures;
    auto lane = std::make_shared<consumers::RecognitionLane>(
        service, scheduler, "en-US", "them", std::vector<std::string>{"Brisvale"},
        [&](const std::string& message) { failures.push_back(message); });
    lane->startRecognition();

    auto buffer = media::PcmBuffer::make(*media::AudioFormat::standard(16000, 1), 1600);
    buffer->setFrameLength(1600);  // 100 ms
    // 36000 steps of 100 ms make the hour; the clock moves by one buffer length after each append.
    for (int step = 0; step < static_cast<int>(kHour * 10); ++step) {
        lane->append(buffer);
        scheduler.advance(100ms);
    }
    lane->stopRecognition();
    scheduler.advance(5s);  // whatever was still under way arrives, late

    // What the service delivered to the lane: per request, the last result it
    // reported before the lane cancelled it (results grow, so that holds all).
    std::vector<std::string> delivered;
    // Joining the tasks in this order gives the order that the final words must have.
    for (const auto& task : recognizer->tasks()) {
        std::vector<std::string> words;
        for (const auto& delivery : task->deliveries()) {
            // Each result replaces the previous one. Errors carry no result, and anything after a
            // cancel does not count as delivered.
            if (delivery.result && !delivery.afterCancel) words = wordsOf(delivery.result->text);
        }
        delivered.insert(delivered.end(), words.begin(), words.end());
    }
    const std::set<std::string> deliveredSet(delivered.begin(), delivered.end());

    std::vector<std::string> finalWords;
    std::map<std::string, int> reasons;
    int timedCommits = 0;
    int immediateRotations = 0, waitingRotations = 0, forcedRotations = 0;
    runtime::Duration requestBegan{};
    for (std::size_t i = 0; i < timeline.size(); ++i) {
        const auto& [at, event] = timeline[i];
        ASSERT_EQ(event.value("speaker", ""), "them");
        const std::string type = event.value("type", "");
        if (type == "recognizer-started") {
            const std::string reason = event.value("reason", "");
            ++reasons[reason];
            if (reason == "rotation") {
                // The age runs from the last start event, whatever its reason. Exact comparison
                // with 45 s and 55 s is possible because timers fire on the virtual clock.
                const auto age = at - requestBegan;
                if (age == 45s) ++immediateRotations;
                else if (age == 55s) ++forcedRotations;
                else if (age > 45s && age < 55s) ++waitingRotations;
                else ADD_FAILURE() << "rotation " << runtime::seconds(age) << " s into its request";
            }
            requestBegan = at;
            continue;
        }
        ASSERT_EQ(type, "transcript");
        for (const auto& word : wordsOf(event.value("text", ""))) {
            // Checks partial text as well, so a late result of a cancelled request is caught even
            // if it never becomes final.
            ASSERT_TRUE(deliveredSet.count(word)) << "never delivered to a current request: " << word;
        }
        if (event.value("final", false)) {
            const auto words = wordsOf(event.value("text", ""));
            finalWords.insert(finalWords.end(), words.begin(), words.end());
            // A final text with a start event directly after it at the same instant belongs to a
            // restart. Other finals count as commits by time, except the last event, which comes
            // from stopping.
            const bool restartFollows = i + 1 < timeline.size() && timeline[i + 1].at == at &&
                                        timeline[i + 1].event.value("type", "") == "recognizer-started";
            if (!restartFollows && i + 1 < timeline.size()) ++timedCommits;
        }
    }

    // Comparing whole sequences finds a lost word, a repeated word and a wrong order at once.
    EXPECT_EQ(finalWords, delivered);
    EXPECT_TRUE(failures.empty());
    ASSERT_FALSE(timeline.empty());
    EXPECT_TRUE(timeline.back().event.value("final", false)) << "stop delivers the last pending words";

    // The hour went through every kind of restart, many times.
    EXPECT_EQ(reasons["startup"], 1);
    // Lower bounds, so that the main check cannot pass on a script that hardly restarted. A reason
    // that never occurred reads as zero from the map and fails its bound.
    EXPECT_GE(immediateRotations, 5);
    EXPECT_GE(waitingRotations, 3);
    EXPECT_GE(forcedRotations, 3);
    EXPECT_GE(reasons["untimed-pause"], 10);
    EXPECT_GE(reasons["no-speech"], 10);
    EXPECT_GE(reasons["finished"], 20);
    EXPECT_GE(timedCommits, 50);

    std::cout << "scripted words " << writer.wordCount() << ", delivered " << delivered.size() << ", requests "
              << recognizer->tasks().size() << "; rotations " << immediateRotations << " at 45 s, "
              << waitingRotations << " after a commit, " << forcedRotations << " forced; untimed-pause "
              << reasons["untimed-pause"] << ", no-speech " << reasons["no-speech"] << ", finished "
              << reasons["finished"] << ", timed commits " << timedCommits << "\n";
}

}  // namespace
}  // namespace brisvale::testing
