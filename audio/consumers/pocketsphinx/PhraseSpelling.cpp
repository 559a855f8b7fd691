/*
 * Restores the written form of recognised words in two passes. spell first replaces words one by
 * one, then overwrites whole phrases found in the key sequence, so a common word takes its
 * phrase's spelling only inside that phrase. The result has one entry for each key.
 */
#include "consumers/pocketsphinx/PhraseSpelling.h"

#include <algorithm>

namespace brisvale::consumers::pocketsphinx {

void PhraseSpelling::addPhrase(const std::vector<Word>& words) {
    Sequence sequence;
    for (const auto& word : words) {
        sequence.keys.push_back(word.key);
        sequence.written.push_back(word.written);
        // The first spelling of a key wins, as emplace leaves an existing entry alone.
        if (word.own) ownWords.emplace(word.key, word.written);
    }
    if (sequence.keys.size() >= 2) sequences.push_back(std::move(sequence));
}

std::vector<std::string> PhraseSpelling::spell(const std::vector<std::string>& keys) const {
    std::vector<std::string> written;
    written.reserve(keys.size());
    for (const auto& key : keys) {
        if (auto added = ownWords.find(key); added != ownWords.end()) {
            written.push_back(added->second);
        } else if (key == "i" || key.starts_with("i'")) {
            written.push_back("I" + key.substr(1));
        } else {
            written.push_back(key);
        }
    }
    // Longest phrases first, so that a phrase inside a longer one does not split it.
    std::vector<const Sequence*> ordered;
    for (const auto& sequence : sequences) ordered.push_back(&sequence);
    // The stable sort lets the phrase added first win among equally long ones.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const Sequence* a, const Sequence* b) { return a->keys.size() > b->keys.size(); });
    std::vector<bool> taken(keys.size(), false);
    for (const Sequence* sequence : ordered) {
        const std::size_t length = sequence->keys.size();
        if (length == 0 || sequence->written.size() != length) continue;
        for (std::size_t at = 0; at + length <= keys.size(); ++at) {
            bool matches = true;
            // A position already taken by an earlier phrase cannot match again.
            for (std::size_t i = 0; i < length && matches; ++i) matches = !taken[at + i] && keys[at + i] == sequence->keys[i];
            if (!matches) continue;
            for (std::size_t i = 0; i < length; ++i) {
                written[at + i] = sequence->written[i];
                taken[at + i] = true;
            }
            // With the loop's own increment this moves past the match: length 2 at position 3
            // continues at 5.
            at += length - 1;
        }
    }
    return written;
}

}  // namespace brisvale::consumers::pocketsphinx
