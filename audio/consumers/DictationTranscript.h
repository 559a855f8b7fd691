// The text bookkeeping of one recognition request.
//
// The speech service reports, again and again, the whole text recognised so far
// in a request together with its word segments. DictationTranscript decides which
// part of that text is still provisional (pending) and which was already handed
// out as final, so that later results of the same request yield only the words
// spoken after the last commit. Commits cut by word start time, which works only
// when the words carry usable times; canCommitWithoutRestart() tells whether the
// latest result's did.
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
    double start = 0;  // seconds on the time line of the request's audio
};

class DictationTranscript {
public:
    // Takes the full text of a result and its words in segment order. Returns the
    // new pending text when it changed (possibly empty), nothing otherwise.
    std::optional<std::string> update(const std::string& text, const std::vector<RecognizedWord>& words);

    // Hands out the pending text and clears it; nothing when there is none.
    std::optional<std::string> commit();

    bool hasPending() const { return !pending_.empty(); }
    bool canCommitWithoutRestart() const { return canCommitWithoutRestart_; }
    const std::string& pending() const { return pending_; }
    // Start of the last word committed by time; negative infinity when none was.
    double committedStart() const { return committedStart_; }
    // Start of the last word of the pending text; none when it was not built from timed words.
    std::optional<double> pendingStart() const { return pendingStart_; }

private:
    double committedStart_ = -std::numeric_limits<double>::infinity();
    std::optional<double> pendingStart_;
    std::string pending_;
    bool canCommitWithoutRestart_ = false;
};

}  // namespace brisvale::consumers
