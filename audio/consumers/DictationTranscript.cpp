#include "consumers/DictationTranscript.h"

#include "protocol/Text.h"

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
        if (allZero) committedStart_ = -std::numeric_limits<double>::infinity();
    }

    canCommitWithoutRestart_ = timesAreUsable(words);

    const auto textLength = static_cast<std::int64_t>(text::utf16Length(text));
    std::optional<std::size_t> firstNewByteOffset;
    std::optional<double> lastNewStart;
    for (const auto& word : words) {
        if (!std::isfinite(word.start) || !(word.start > committedStart_ + kCommittedStartTolerance)) continue;
        const auto [location, length] = word.range;
        if (location == WordRange::kNotFound || location < 0 || location > textLength) continue;
        if (textLength - location < length) continue;
        // A location inside a surrogate pair cannot start a text of its own.
        const std::size_t byteOffset = text::utf8OffsetOfUtf16(text, static_cast<std::size_t>(location));
        if (byteOffset == std::string::npos) continue;
        if (!firstNewByteOffset) firstNewByteOffset = byteOffset;
        lastNewStart = word.start;
    }

    std::string newPending;
    if (firstNewByteOffset) {
        newPending = text::trimWhitespaceAndNewlines(std::string_view(text).substr(*firstNewByteOffset));
        pendingStart_ = lastNewStart;
    } else if (words.empty() && std::isinf(committedStart_)) {
        newPending = text::trimWhitespaceAndNewlines(text);
        pendingStart_.reset();
    } else {
        pendingStart_.reset();
    }

    if (newPending == pending_) return std::nullopt;
    pending_ = newPending;
    return newPending;
}

std::optional<std::string> DictationTranscript::commit() {
    if (pending_.empty()) return std::nullopt;
    if (pendingStart_ && committedStart_ <= *pendingStart_) committedStart_ = *pendingStart_;
    pendingStart_.reset();
    return std::exchange(pending_, std::string());
}

}  // namespace brisvale::consumers
