// How the recogniser hears and writes the words of the host's contextual
// phrases (names, technical terms): each whitespace-separated token of a
// phrase is one recogniser word, spelled for the dictionary in lower case and
// pronounced from plain ASCII parts: letters transliterated by ICU's
// Latin-ASCII rules ("Nguyễn" is pronounced as "nguyen"), a vowel with a
// diaeresis said apart from the vowel before it ("Anaïs" as "ana" "is"),
// capital runs spelled letter by letter ("SQL"), digits and common symbols by
// their spoken names ("Node.js" as "node dot j s"), other symbols left out.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

// One spoken piece of a token: a lower-case ASCII word whose pronunciation
// comes from the dictionary (or letter-to-sound rules), or fixed phones (a
// letter's name, a digit, a symbol).
struct SpokenPart {
    std::string word;
    std::optional<std::string> phones;
    friend bool operator==(const SpokenPart&, const SpokenPart&) = default;
};

struct PhraseToken {
    std::string written;  // as the phrase writes it: "Anaïs", "Node.js"
    std::string key;      // the recogniser's spelling: "anaïs", "node.js"
    std::vector<SpokenPart> spokenParts;  // in order; never empty
};

// The tokens of a phrase, in order; tokens with no spoken part are left out.
std::vector<PhraseToken> phraseTokens(const std::string& phrase);

// Phones separated by spaces ("B R IH S V EY L") from flite's English
// letter-to-sound rules, in the phone set of the CMU English models; none for
// a word that is not a lower-case ASCII word (letters and inner apostrophes).
std::optional<std::string> englishPronunciation(const std::string& word);

}  // namespace brisvale::consumers::pocketsphinx
