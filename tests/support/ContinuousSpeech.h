// A long stretch of running speech for recogniser tests and benchmarks: varied
// flite sentences (in turn in each of the given voices) joined by short pauses of faint noise (0.15 to 0.45 s, never
// the 0.8 s after which a speaker counts as silent), with the time of each
// script word.
#pragma once

#include "support/SpeechFixture.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace brisvale::testing {

struct TimedScriptWord {
    std::string text;  // as normalizedWords() gives it
    double time = 0;   // seconds into the track, spread evenly over its sentence
};

struct ContinuousTrack {
    Samples audio;
    std::string script;
    std::vector<TimedScriptWord> words;
    double seconds() const { return static_cast<double>(audio.size()) / kSpeechRate; }
};

inline ContinuousTrack continuousTrack(double seconds, std::uint32_t seed = 11,
                                       const std::vector<std::string>& voices = {"rms"}) {
    static const char* const subjects[] = {"The farmer", "My sister", "The old captain", "A young teacher", "The families",
                                           "Our neighbour", "The small team", "Every driver", "The doctor", "His brother"};
    static const char* const verbs[] = {"asked about", "walked past", "painted", "carried", "looked at",
                                        "talked about", "cleaned", "counted", "repaired", "visited"};
    static const char* const objects[] = {"the wooden boats", "the small station", "the good soil", "the red house",
                                          "the heavy boxes", "the quiet garden", "the river bank", "the long letter",
                                          "the new bridge", "the green fields"};
    static const char* const endings[] = {"before lunch", "near the hill", "after the storm", "in the morning",
                                          "on a cold day", "with great care", "every summer", "unless it rained",
                                          "for a whole week", "at the market"};
    const auto next = [&](std::size_t count) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 16) % count;
    };
    ContinuousTrack track;
    track.audio = quietNoise(0.3, seed);
    for (std::size_t sentences = 0; track.seconds() < seconds; ++sentences) {
        const std::string sentence = std::string(subjects[next(std::size(subjects))]) + " " + verbs[next(std::size(verbs))] +
                                     " " + objects[next(std::size(objects))] + " " + endings[next(std::size(endings))] + ".";
        const Samples speech = synthesize(sentence, voices[sentences % voices.size()]);
        const double begin = track.seconds();
        const double length = static_cast<double>(speech.size()) / kSpeechRate;
        const auto words = normalizedWords(sentence);
        for (std::size_t i = 0; i < words.size(); ++i) {
            track.words.push_back({words[i], begin + length * (static_cast<double>(i) + 0.5) / static_cast<double>(words.size())});
        }
        track.audio.insert(track.audio.end(), speech.begin(), speech.end());
        const Samples pause = quietNoise(0.15 + 0.1 * static_cast<double>(next(4)), seed);
        track.audio.insert(track.audio.end(), pause.begin(), pause.end());
        track.script += (track.script.empty() ? "" : " ") + sentence;
    }
    return track;
}

// Per reference word, whether the hypothesis got it wrong (substituted,
// deleted, or followed by an inserted word), from a minimum edit alignment.
inline std::vector<bool> wordErrors(const std::vector<std::string>& reference, const std::vector<std::string>& hypothesis) {
    const std::size_t n = reference.size(), m = hypothesis.size();
    std::vector<std::vector<std::uint32_t>> cost(n + 1, std::vector<std::uint32_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) cost[i][0] = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j <= m; ++j) cost[0][j] = static_cast<std::uint32_t>(j);
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            cost[i][j] = std::min({cost[i - 1][j] + 1, cost[i][j - 1] + 1,
                                   cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0u : 1u)});
        }
    }
    std::vector<bool> wrong(n, false);
    for (std::size_t i = n, j = m; i > 0 || j > 0;) {
        if (i > 0 && j > 0 && cost[i][j] == cost[i - 1][j - 1] + (reference[i - 1] == hypothesis[j - 1] ? 0u : 1u)) {
            if (reference[i - 1] != hypothesis[j - 1]) wrong[i - 1] = true;
            --i;
            --j;
        } else if (i > 0 && cost[i][j] == cost[i - 1][j] + 1) {
            wrong[--i] = true;
        } else {
            wrong[i > 0 ? i - 1 : 0] = n > 0;  // an inserted word counts against the word before it
            --j;
        }
    }
    return wrong;
}

// The names the continuous benches give as a vocabulary: none is said on the
// track, so every word they cost is an error they caused.
inline const std::vector<std::string> kTenVocabularyNames = {"Siobhan", "Anaïs",     "Nguyen",  "Okonkwo",    "Xiomara",
                                                             "Brisvale", "Zephyrine", "Grafana", "Kubernetes", "Terraform"};

// Prints the track's words that only one of two texts got wrong, with their
// time and which text, then how many each got wrong alone.
inline void printWordsWrongInOneOnly(const ContinuousTrack& track, const std::string& first, const char* firstName,
                                     const std::string& second, const char* secondName) {
    std::vector<std::string> reference;
    for (const auto& word : track.words) reference.push_back(word.text);
    const auto firstWrong = wordErrors(reference, normalizedWords(first));
    const auto secondWrong = wordErrors(reference, normalizedWords(second));
    std::size_t firstOnly = 0, secondOnly = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (firstWrong[i] == secondWrong[i]) continue;
        (firstWrong[i] ? firstOnly : secondOnly) += 1;
        std::printf("%-6s wrong at %6.1f s: %s\n", firstWrong[i] ? firstName : secondName, track.words[i].time,
                    reference[i].c_str());
    }
    std::printf("reference words wrong only in the %s text: %zu, only in the %s text: %zu\n", firstName, firstOnly,
                secondName, secondOnly);
}

}  // namespace brisvale::testing
