/*
 * Splits each recognition result, which repeats the whole text so far, into what was already
 * handed out and what is still pending. update() compares word start times with committedStart_,
 * rebuilds the pending text from the first newer word on, and records each pending word's byte
 * offset and times. commit() hands out everything pending, commitSettled() only the leading words
 * that end early enough; both move committedStart_ forward, which makes the next update() skip
 * those words.
 */
#include "consumers/DictationTranscript.h"

#include "protocol/Text.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace brisvale::consumers {

namespace {

// Words closer than this to the last committed start count as committed.
constexpr double kCommittedStartTolerance = 0.001;

bool timesAreUsable(const std::vector<RecognizedWord>& words) {
    if (words.size() < 2) return false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double start = words[i].start;
        if (!std::isfinite(start) || start < 0) return false;
        // Equal starts are refused too: a cut by start time could not separate such words.
        if (i > 0 && !(start > words[i - 1].start)) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> DictationTranscript::update(const std::string& text,
                                                       const std::vector<RecognizedWord>& words) {
    // A result whose words all start at zero comes from a restarted time line:
    // nothing of it can be matched against what was committed by time.
    if (std::isfinite(committedStart_) && !words.empty()) {
        bool allZero = true;
        for (const auto& word : words) allZero = allZero && word.start == 0;
        // Negative infinity lets words at zero count as new again in the loop below.
        if (allZero) committedStart_ = -std::numeric_limits<double>::infinity();
    }

    canCommitWithoutRestart_ = timesAreUsable(words);

    // Word ranges count UTF-16 units while substr() counts bytes: in "é a" the second word is at
    // location 2 but at byte 3.
    const auto textLength = static_cast<std::int64_t>(text::utf16Length(text));
    std::optional<std::size_t> firstNewByteOffset;
    std::optional<double> lastNewStart;
    std::vector<PendingWord> newWords;
    for (const auto& word : words) {
        // With 1.2 s committed, a word at 1.2005 s is skipped and one at 1.3 s is new.
        if (!std::isfinite(word.start) || !(word.start > committedStart_ + kCommittedStartTolerance)) continue;
        const auto [location, length] = word.range;
        if (location == WordRange::kNotFound || location < 0 || location > textLength) continue;
        // Subtracting, with location already within the text, avoids the overflow that location +
        // length could cause.
        if (textLength - location < length) continue;
        // A location inside a surrogate pair cannot start a text of its own.
        const std::size_t byteOffset = text::utf8OffsetOfUtf16(text, static_cast<std::size_t>(location));
        if (byteOffset == std::string::npos) continue;
        if (!firstNewByteOffset) firstNewByteOffset = byteOffset;
        lastNewStart = word.start;
        newWords.push_back({byteOffset, word.start, word.end});
    }

    std::string newPending;
    pendingWords_.clear();
    if (firstNewByteOffset) {
        const auto rest = std::string_view(text).substr(*firstNewByteOffset);
        newPending = text::trimWhitespaceAndNewlines(rest);
        pendingStart_ = lastNewStart;
        // Offsets into the trimmed text (the first word begins it, unless the
        // text has leading space, which canCommitSettled() then refuses).
        for (auto& word : newWords) word.offset -= *firstNewByteOffset;
        pendingWords_ = std::move(newWords);
    } else if (words.empty() && std::isinf(committedStart_)) {
        // Text without words is taken whole only while nothing was committed by time; after that,
        // nothing tells its new part from the old.
        newPending = text::trimWhitespaceAndNewlines(text);
        pendingStart_.reset();
    } else {
        pendingStart_.reset();
    }

    // The words and their times were refreshed above even when the text is unchanged.
    if (newPending == pending_) return std::nullopt;
    pending_ = newPending;
    return newPending;
}

std::optional<std::string> DictationTranscript::commit() {
    if (pending_.empty()) return std::nullopt;
    // committedStart_ never moves back here; text pending without timed words leaves it as it was.
    if (pendingStart_ && committedStart_ <= *pendingStart_) committedStart_ = *pendingStart_;
    if (!pendingWords_.empty() && pendingWords_.back().end) committedEnd_ = pendingWords_.back().end;
    pendingStart_.reset();
    pendingWords_.clear();
    return std::exchange(pending_, std::string());
}

bool DictationTranscript::canCommitSettled() const {
    if (pending_.empty() || pendingWords_.empty() || pendingWords_.front().offset != 0) return false;
    for (const auto& word : pendingWords_) {
        if (!word.end || !std::isfinite(*word.end) || word.offset > pending_.size()) return false;
    }
    return true;
}

std::optional<std::string> DictationTranscript::commitSettled(double settledSeconds) {
    if (!canCommitSettled()) return std::nullopt;
    std::size_t settled = 0;
    // Counting stops at the first word that ends too late, even if a later one ends sooner.
    while (settled < pendingWords_.size() && *pendingWords_[settled].end <= settledSeconds + kCommittedStartTolerance) {
        ++settled;
    }
    if (settled == 0) return std::nullopt;
    if (settled == pendingWords_.size()) return commit();
    // For "one two three" with ends 0.4, 0.8 and 1.3 and a limit of 0.9, settled is 2 and cut is
    // 8: "one two" goes out, "three" stays.
    const std::size_t cut = pendingWords_[settled].offset;
    std::string committed = text::trimWhitespaceAndNewlines(std::string_view(pending_).substr(0, cut));
    const auto& last = pendingWords_[settled - 1];
    committedStart_ = std::max(committedStart_, last.start);
    committedEnd_ = last.end;
    pending_ = text::trimWhitespaceAndNewlines(std::string_view(pending_).substr(cut));
    // pendingStart_ stays valid, since the last word is still pending.
    pendingWords_.erase(pendingWords_.begin(), pendingWords_.begin() + static_cast<std::ptrdiff_t>(settled));
    // Offsets must count from the shortened pending_: 8 becomes 0 in the example, as
    // canCommitSettled() requires of the first word.
    for (auto& word : pendingWords_) word.offset -= cut;
    return committed;
}

}  // namespace brisvale::consumers
