/*
 * Turns phrases into ARPA text, which Decoder reads as the lighter part of its interpolated model.
 * A first pass gathers the distinct words and word pairs, so a repeated phrase gains no weight;
 * the second prints them as log10 probabilities.
 */
#include "consumers/pocketsphinx/PhraseLanguageModel.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <set>

namespace brisvale::consumers::pocketsphinx {

namespace {

std::string log10Text(double probability) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%.4f", std::log10(probability));
    return buffer;
}

}  // namespace

std::string phraseLanguageModel(const std::vector<std::vector<std::string>>& phrases) {
    std::set<std::string> vocabulary;
    std::map<std::string, std::set<std::string>> successors;
    for (const auto& words : phrases) {
        for (std::size_t i = 0; i < words.size(); ++i) {
            vocabulary.insert(words[i]);
            if (i + 1 < words.size()) successors[words[i]].insert(words[i + 1]);
        }
    }
    if (vocabulary.empty()) return {};
    std::size_t bigramCount = 0;
    for (const auto& [word, next] : successors) bigramCount += next.size();

    // All words and </s> share the unigram mass equally. For "call siobhan" and "call jenkins"
    // that is 1 / (3 + 1), printed as -0.6021.
    const double unigram = 1.0 / static_cast<double>(vocabulary.size() + 1);
    // The count includes <s> and </s>, and must match the lines printed below.
    std::string arpa = "\\data\\\nngram 1=" + std::to_string(vocabulary.size() + 2) + "\n";
    if (bigramCount) arpa += "ngram 2=" + std::to_string(bigramCount) + "\n";
    arpa += "\n\\1-grams:\n";
    arpa += "-99.0000 <s> 0.0000\n";
    arpa += log10Text(unigram) + " </s> 0.0000\n";
    for (const auto& word : vocabulary) {
        // Half of a phrase word's mass goes to the word that follows it in its phrase.
        const bool hasNext = successors.count(word) != 0;
        arpa += log10Text(unigram) + " " + word + " " + (hasNext ? log10Text(0.5) : std::string("0.0000")) + "\n";
    }
    if (bigramCount) {
        arpa += "\n\\2-grams:\n";
        for (const auto& [word, next] : successors) {
            // The followers split the other half: after "call", "siobhan" and "jenkins" get 0.25
            // each.
            const double probability = 0.5 / static_cast<double>(next.size());
            for (const auto& follower : next) arpa += log10Text(probability) + " " + word + " " + follower + "\n";
        }
    }
    arpa += "\n\\end\\\n";
    return arpa;
}

}  // namespace brisvale::consumers::pocketsphinx
