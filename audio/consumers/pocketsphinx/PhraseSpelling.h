// How recognised phrase words are written: a word that a phrase added to the
// dictionary, or a rare one of the dictionary (a name such as "Siobhan"),
// keeps the phrase's spelling ("Anaïs"); a phrase of several words keeps its
// spelling where all its words come in a row ("The Who"). A common word on its
// own keeps the dictionary's spelling, whatever the phrases write ("IT" leaves
// "it" alone).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

struct PhraseSpelling {
    std::map<std::string, std::string> ownWords;  // recogniser spelling -> written
    struct Sequence {
        std::vector<std::string> keys;
        std::vector<std::string> written;
    };
    std::vector<Sequence> sequences;  // phrases of two or more words

    // A word of a phrase that the recogniser knows.
    struct Word {
        std::string key;      // the recogniser's spelling
        std::string written;  // the phrase's
        bool own = false;     // added to the dictionary for a phrase, or rare in it
    };
    // Adds the known words of one phrase, in order; the first phrase to spell
    // a word of its own decides how it is written.
    void addPhrase(const std::vector<Word>& words);

    // The written form of recognised words (recogniser spellings, in order).
    std::vector<std::string> spell(const std::vector<std::string>& keys) const;
};

}  // namespace brisvale::consumers::pocketsphinx
