// The text bookkeeping of one recognition request.
//
// The speech service reports, again and again, the whole text recognised so far
// in a request together with its word segments. DictationTranscript decides which
// part of that text is still provisional (pending) and which was already handed
// out as final, so that later results of the same request yield only the words
// spoken after the last commit. Commits cut by word start time, which works only
// when the words carry usable times; canCommitWithoutRestart() tells whether the
// latest result's did. Where the words also carry their ends, commitSettled()
// hands out only the leading words that end by a given point (the rest is to
// be heard again with what follows).
//
// A plain value with no lock: its owner guards it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::consumers {

// Where a word stands in a result's text, in UTF-16 code units.
struct WordRange {
    // The platform's marker for a range that was not found.
    static constexpr std::int64_t kNotFound = std::numeric_limits<std::int64_t>::max();

    std::int64_t location = 0;
    std::int64_t length = 0;

    friend bool operator==(const WordRange&, const WordRange&) = default;
};

// One word segment of a result.
struct RecognizedWord {
    WordRange range;
    double start = 0;           // seconds on the time line of the request's audio
    std::optional<double> end;  // same time line; none when the service does not say
};

class DictationTranscript {
public:
    // Takes the full text of a result and its words in segment order. Returns the
    // new pending text when it changed (possibly empty), nothing otherwise.
    std::optional<std::string> update(const std::string& text, const std::vector<RecognizedWord>& words);

    // Hands out the pending text and clears it; nothing when there is none.
    std::optional<std::string> commit();
    // Whether every pending word carries its end, so that commitSettled() can cut between them.
    bool canCommitSettled() const;
    // Hands out the leading pending words that end at or before settledSeconds
    // and keeps the rest pending; nothing when the first one ends later.
    std::optional<std::string> commitSettled(double settledSeconds);

    bool hasPending() const { return !pending_.empty(); }
    bool canCommitWithoutRestart() const { return canCommitWithoutRestart_; }
    const std::string& pending() const { return pending_; }
    // Start of the last word committed by time; negative infinity when none was.
    double committedStart() const { return committedStart_; }
    // Start of the last word of the pending text; none when it was not built from timed words.
    std::optional<double> pendingStart() const { return pendingStart_; }
    // End of the last word committed; none when no word with a known end was.
    std::optional<double> committedEnd() const { return committedEnd_; }

private:
    // A pending word: where it begins in pending_ (bytes) and its times.
    struct PendingWord {
        std::size_t offset = 0;
        double start = 0;
        std::optional<double> end;
    };
    std::vector<PendingWord> pendingWords_;
    std::optional<double> committedEnd_;
    double committedStart_ = -std::numeric_limits<double>::infinity();
    std::optional<double> pendingStart_;
    std::string pending_;
    bool canCommitWithoutRestart_ = false;
};

}  // namespace brisvale::consumers
