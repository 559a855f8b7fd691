// What the helper benchmarks share: CPU time of a process or of its threads
// (tests/support), whether a recording holds a track's samples, word ends from
// an offline pass of the decoder, and the delay from a word's end to its first text.
#pragma once

#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "support/BatchUtterances.h"
#include "support/ProcessMemory.h"
#include "support/SpeechFixture.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisvale::bench {

using testing::cpuSeconds;

// True when the recording holds the audible part of the track (from its first
// to its last sample that is not zero) sample for sample, wherever it starts.
inline bool containsSamples(const testing::Samples& recording, const testing::Samples& track) {
    const auto first = std::find_if(track.begin(), track.end(), [](std::int16_t sample) { return sample != 0; });
    if (first == track.end()) return true;
    const auto last = std::find_if(track.rbegin(), track.rend(), [](std::int16_t sample) { return sample != 0; }).base();
    return std::search(recording.begin(), recording.end(), first, last) != recording.end();
}

struct TimedWord {
    std::string text;
    double end = 0;  // seconds into the audio
};

// The words of one offline pass of the helper's decoder over the audio,
// utterances ended where its voice activity ends, with their ends.
inline std::vector<TimedWord> referenceWords(const testing::Samples& audio) {
    namespace ps = consumers::pocketsphinx;
    auto decoder = ps::Decoder::load(ps::installedModels(ps::installedModelFolder()).at(0));
    decoder->startStream();
    std::vector<TimedWord> words;
    for (const auto& utterance : testing::batchUtterances(*decoder, audio)) {
        for (const auto& word : utterance) words.push_back({word.text, (word.endFrame + 1) / 100.0});
    }
    return words;
}

inline double percentile(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5))];
}

// For each word of `words`, the index of the reference word it aligns with (LCS of equal words).
inline std::vector<std::optional<std::size_t>> align(const std::vector<std::string>& words,
                                                     const std::vector<std::string>& reference) {
    const std::size_t n = words.size(), m = reference.size();
    std::vector<std::vector<int>> lcs(n + 1, std::vector<int>(m + 1, 0));
    for (std::size_t i = n; i-- > 0;) {
        for (std::size_t j = m; j-- > 0;) {
            lcs[i][j] = words[i] == reference[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
        }
    }
    std::vector<std::optional<std::size_t>> result(n);
    for (std::size_t i = 0, j = 0; i < n && j < m;) {
        if (words[i] == reference[j]) {
            result[i++] = j++;
        } else if (lcs[i + 1][j] >= lcs[i][j + 1]) {
            ++i;
        } else {
            ++j;
        }
    }
    return result;
}

// For each final word that matches a reference word, the time from that
// word's end to the first "transcript" event (partial or final) that showed
// it at its place; events with their seconds on the reference's clock.
inline std::vector<double> firstTextDelays(const std::vector<std::pair<double, nlohmann::json>>& transcripts,
                                           const std::vector<TimedWord>& reference) {
    // The text as the host sees it after each event: final text so far plus pending text.
    std::vector<std::pair<double, std::vector<std::string>>> seen;
    std::vector<std::string> committed;
    for (const auto& [when, event] : transcripts) {
        const auto words = testing::normalizedWords(event["text"].get<std::string>());
        std::vector<std::string> all = committed;
        all.insert(all.end(), words.begin(), words.end());
        if (event["final"].get<bool>()) committed = all;
        seen.emplace_back(when, std::move(all));
    }
    std::vector<std::string> referenceTexts;
    for (const auto& word : reference) referenceTexts.push_back(word.text);
    const auto alignment = align(committed, referenceTexts);
    std::vector<double> delays;
    for (std::size_t k = 0; k < committed.size(); ++k) {
        if (!alignment[k]) continue;
        for (const auto& [when, words] : seen) {
            if (words.size() > k && words[k] == committed[k]) {
                delays.push_back(when - reference[*alignment[k]].end);
                break;
            }
        }
    }
    return delays;
}

}  // namespace brisvale::bench
