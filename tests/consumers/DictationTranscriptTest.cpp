/*
 * Replays scripted sequences of recognizer results and commits against a DictationTranscript and
 * checks its whole visible state after each step. The first test walks a table in which the steps
 * of a case share one transcript, so each expectation depends on the steps before it; the cases
 * themselves are independent. The second test gives words end times as well and checks commits up
 * to a point in time. Word ranges are offsets into the text of the same result, and start times
 * decide which words are still new after a commit.
 */
#include "consumers/DictationTranscript.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::consumers {
namespace {

// Negative infinity is the committed start before anything was committed by time: every finite
// start is later, so all timed words count as new.
constexpr double kNone = -std::numeric_limits<double>::infinity();
// Comparisons with this value are false, which is why a word that carries it needs a case of its
// own.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Gives no end time, so a transcript fed with these words can commit by start time but refuses
// commitSettled().
RecognizedWord word(std::int64_t location, std::int64_t length, double start) { return {{location, length}, start}; }

// The state expected after one step.
struct Expect {
    // Nothing and an empty string differ here: nullopt means the step had nothing to report, while
    // "" reports that pending text has just become empty.
    std::optional<std::string> returned;
    std::string pending;
    // The start of the latest pending word, not of the first: words at 0.10 and 0.52 give 0.52. It
    // can be set while the pending text is empty, when the new words trim to nothing.
    std::optional<double> pendingStart;
    // A commit by time moves this to the pending start. It goes back to kNone when a result
    // arrives whose words are all at time zero.
    double committedStart = kNone;
    // Depends on the start times of the last result as a whole, so a word whose range is ignored
    // still counts: starts 0.10 and 0.52 give true even if one range is out of bounds. A commit
    // leaves it as it was.
    bool canCommitWithoutRestart = false;
};

// One call on the transcript. For a commit the text and words are not read.
struct Step {
    bool isCommit = false;
    std::string text;
    std::vector<RecognizedWord> words;
    Expect expect;
};

Step update(std::string text, std::vector<RecognizedWord> words, Expect expect) {
    return {false, std::move(text), std::move(words), std::move(expect)};
}
Step commit(Expect expect) { return {true, {}, {}, std::move(expect)}; }

// The steps run in order on one transcript; the name appears in the failure message.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

// Locations count from zero and skip the space: "Hello" covers 0 to 4, the space is 5 and "world"
// starts at 6.
const std::vector<RecognizedWord> kHelloWorld = {word(0, 5, 0.10), word(6, 5, 0.52)};
// Repeats the first two words with the same times, as a growing result does. After a commit at
// 0.52 only the words at 0.98, 1.20 and 1.41 are new, so the pending text is cut from location 12.
const std::vector<RecognizedWord> kHelloWorldHowAreYou = {word(0, 5, 0.10), word(6, 5, 0.52), word(12, 3, 0.98),
                                                          word(16, 3, 1.20), word(20, 3, 1.41)};

const std::vector<Case> kCases = {
    {"timed words: commit by time, then only the later words",
     {update("Hello world", kHelloWorld, {"Hello world", "Hello world", 0.52, kNone, true}),
      commit({"Hello world", "", std::nullopt, 0.52, true}),
      update("Hello world how are you", kHelloWorldHowAreYou, {"how are you", "how are you", 1.41, 0.52, true})}},

    {"a word within 1 ms after the committed start counts as committed",
     {update("one two", {word(0, 3, 0.5), word(4, 3, 1.0)}, {"one two", "one two", 1.0, kNone, true}),
      commit({"one two", "", std::nullopt, 1.0, true}),
      update("one two three", {word(0, 3, 0.5), word(4, 3, 1.0), word(8, 5, 1.0005)},
             {std::nullopt, "", std::nullopt, 1.0, true}),
      update("one two three four", {word(0, 3, 0.5), word(4, 3, 1.0), word(8, 5, 1.0005), word(14, 4, 1.0011)},
             {"four", "four", 1.0011, 1.0, true})}},

    {"the same result twice changes nothing the second time; a single word is never usable",
     {update("hello", {word(0, 5, 0.3)}, {"hello", "hello", 0.3, kNone, false}),
      update("hello", {word(0, 5, 0.3)}, {std::nullopt, "hello", 0.3, kNone, false})}},

    {"words all at time zero after a commit by time start the time line again",
     {update("Hello world", kHelloWorld, {"Hello world", "Hello world", 0.52, kNone, true}),
      commit({"Hello world", "", std::nullopt, 0.52, true}),
      update("Hello world again", {word(0, 5, 0.0), word(6, 5, -0.0), word(12, 5, 0.0)},
             {"Hello world again", "Hello world again", 0.0, kNone, false})}},

    {"equal start times are not usable, but both words are new",
     {update("a b", {word(0, 1, 0.4), word(2, 1, 0.4)}, {"a b", "a b", 0.4, kNone, false})}},

    {"a start that is not a number is not usable and not selected",
     {update("a b", {word(0, 1, 0.1), word(2, 1, kNaN)}, {"a b", "a b", 0.1, kNone, false})}},

    {"a negative start is not usable",
     {update("a b", {word(0, 1, -0.2), word(2, 1, 0.1)}, {"a b", "a b", 0.1, kNone, false})}},

    {"no words on a fresh transcript: the whole text, trimmed, committed without a time",
     {update("  hello \n", {}, {"hello", "hello", std::nullopt, kNone, false}),
      commit({"hello", "", std::nullopt, kNone, false})}},

    {"no words after a commit by time: pending becomes empty once",
     {update("Hello world", kHelloWorld, {"Hello world", "Hello world", 0.52, kNone, true}),
      commit({"Hello world", "", std::nullopt, 0.52, true}),
      update("Hello world how", {word(0, 5, 0.10), word(6, 5, 0.52), word(12, 3, 0.98)},
             {"how", "how", 0.98, 0.52, true}),
      update("Hello world how", {}, {"", "", std::nullopt, 0.52, false}),
      update("Hello world how", {}, {std::nullopt, "", std::nullopt, 0.52, false})}},

    {"all words already committed: pending becomes empty",
     {update("Hello world", kHelloWorld, {"Hello world", "Hello world", 0.52, kNone, true}),
      commit({"Hello world", "", std::nullopt, 0.52, true}),
      update("Hello world how", {word(0, 5, 0.10), word(6, 5, 0.52), word(12, 3, 0.98)},
             {"how", "how", 0.98, 0.52, true}),
      update("Hello world", kHelloWorld, {"", "", std::nullopt, 0.52, true})}},

    {"ranges that are not found or run past the end are ignored",
     {update("Hello world", {word(WordRange::kNotFound, 5, 0.10), word(6, 5, 0.52)}, {"world", "world", 0.52, kNone, true}),
      update("Hello world", {word(0, 5, 0.10), word(6, 6, 0.52)}, {"Hello world", "Hello world", 0.10, kNone, true}),
      update("Hello world", {word(0, 5, 0.10), word(12, 0, 0.52)}, {std::nullopt, "Hello world", 0.10, kNone, true}),
      update("Hello world", {word(0, 5, 0.10), word(11, 0, 0.52)}, {std::nullopt, "Hello world", 0.52, kNone, true})}},

    {"a negative location is ignored rather than cutting before the text",
     {update("Hello world", {word(-3, 2, 0.10), word(6, 5, 0.52)}, {"world", "world", 0.52, kNone, true})}},

    {"text between committed and new words is left out; text after the last word stays",
     {update("Hello, world.", {word(0, 5, 0.1), word(7, 5, 0.5)}, {"Hello, world.", "Hello, world.", 0.5, kNone, true}),
      commit({"Hello, world.", "", std::nullopt, 0.5, true}),
      update("Hello, world. And more.", {word(0, 5, 0.1), word(7, 5, 0.5), word(14, 3, 0.9), word(18, 4, 1.1)},
             {"And more.", "And more.", 1.1, 0.5, true})}},

    {"offsets count UTF-16 code units: a character outside the BMP counts two",
     {update("\U0001F600 hi", {word(0, 2, 0.1), word(3, 2, 0.3)}, {"\U0001F600 hi", "\U0001F600 hi", 0.3, kNone, true}),
      commit({"\U0001F600 hi", "", std::nullopt, 0.3, true}),
      update("\U0001F600 hi th\u00E9r\u00E8", {word(0, 2, 0.1), word(3, 2, 0.3), word(6, 5, 0.5)},
             {"th\u00E9r\u00E8", "th\u00E9r\u00E8", 0.5, 0.3, true})}},

    {"a location inside a surrogate pair is ignored",
     {update("\U0001F600 hi", {word(1, 2, 0.1), word(3, 2, 0.3)}, {"hi", "hi", 0.3, kNone, true})}},

    {"selected words whose text trims to empty: nothing to commit, the start stays",
     {update("hello   ", {word(0, 5, 0.1), word(5, 3, 0.2)}, {"hello", "hello", 0.2, kNone, true}),
      commit({"hello", "", std::nullopt, 0.2, true}),
      update("hello   ", {word(0, 5, 0.1), word(5, 3, 0.3)}, {std::nullopt, "", 0.3, 0.2, true}),
      commit({std::nullopt, "", 0.3, 0.2, true})}},

    {"commit on an empty transcript returns nothing", {commit({std::nullopt, "", std::nullopt, kNone, false})}},
};

TEST(DictationTranscriptTest, FollowsTheWorkedExamples) {
    for (const auto& testCase : kCases) {
        SCOPED_TRACE(testCase.name);
        // A new transcript for each case keeps committed times from leaking into the next one.
        DictationTranscript transcript;
        for (std::size_t i = 0; i < testCase.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Step& step = testCase.steps[i];
            // Both calls return the same optional type, so one set of checks serves updates and
            // commits.
            const auto returned = step.isCommit ? transcript.commit() : transcript.update(step.text, step.words);
            EXPECT_EQ(returned, step.expect.returned);
            EXPECT_EQ(transcript.pending(), step.expect.pending);
            // Follows the text and not the time: a pending start of 0.3 with empty text still
            // means that nothing is pending.
            EXPECT_EQ(transcript.hasPending(), !step.expect.pending.empty());
            // Exact comparison works because the times are passed through without arithmetic; a
            // start of -0.0 also compares equal to 0.0.
            EXPECT_EQ(transcript.pendingStart(), step.expect.pendingStart);
            EXPECT_EQ(transcript.committedStart(), step.expect.committedStart);
            EXPECT_EQ(transcript.canCommitWithoutRestart(), step.expect.canCommitWithoutRestart);
        }
    }
}

}  // namespace
}  // namespace brisvale::consumers

namespace brisvale::consumers {
namespace {

RecognizedWord timedWord(std::int64_t location, std::int64_t length, double start, double end) {
    return {{location, length}, start, end};
}

// Each point is tried on a fresh transcript, and a longer result follows, because the words left
// over must stay pending and the committed ones must not come back.
TEST(DictationTranscriptTest, CommitsOnlyTheWordsSettledByAPoint) {
    const std::string text = "one two three four";
    const std::vector<RecognizedWord> words = {timedWord(0, 3, 0.1, 0.4), timedWord(4, 3, 0.5, 0.8),
                                               timedWord(8, 5, 0.9, 1.2), timedWord(14, 4, 1.3, 1.6)};
    struct SettledCase {
        double settled;
        std::optional<std::string> committed;
        std::string pending;
        // The end of the last committed word, not the point that was asked for: settling at 0.85
        // gives 0.8, since "two" ends there and "three" ends only at 1.2.
        std::optional<double> committedEnd;
    };
    for (const auto& [settled, committed, pending, committedEnd] : std::vector<SettledCase>{
             {0.85, "one two", "three four", 0.8},
             {0.8, "one two", "three four", 0.8},  // a word that ends at the point is settled
             {0.3, std::nullopt, "one two three four", std::nullopt},
             {1.6, "one two three four", "", 1.6},
         }) {
        SCOPED_TRACE(settled);
        DictationTranscript transcript;
        transcript.update(text, words);
        // Must hold before the commit is worth checking, so a failure ends the test here.
        ASSERT_TRUE(transcript.canCommitSettled());
        // At 0.3 even "one" is unfinished, as it ends at 0.4, so nothing is returned and all four
        // words stay pending.
        EXPECT_EQ(transcript.commitSettled(settled), committed);
        EXPECT_EQ(transcript.pending(), pending);
        EXPECT_EQ(transcript.committedEnd(), committedEnd);
        // The next result of the same request shows only what was not committed.
        transcript.update(text + " five", {words[0], words[1], words[2], words[3], timedWord(19, 4, 1.7, 2.0)});
        // The joining space is expected only when words were left over; after settling at 1.6 just
        // "five" is new.
        EXPECT_EQ(transcript.pending(), pending.empty() ? "five" : pending + " five");
    }
    // The same words with starts but no ends.
    DictationTranscript untimed;
    untimed.update(text, {word(0, 3, 0.1), word(4, 3, 0.5), word(8, 5, 0.9), word(14, 4, 1.3)});
    EXPECT_FALSE(untimed.canCommitSettled());
    // The point lies after every start, so only the missing end times can explain the refusal, and
    // the pending text must survive it.
    EXPECT_EQ(untimed.commitSettled(10), std::nullopt);
    EXPECT_EQ(untimed.pending(), text);
}

}  // namespace
}  // namespace brisvale::consumers
