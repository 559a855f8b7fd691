// Pronunciations for words that the recogniser's dictionary lacks (names,
// technical terms of the host's vocabulary), from flite's English
// letter-to-sound rules, in the phone set of the CMU English models.
#pragma once

#include <optional>
#include <string>

namespace brisvale::consumers::pocketsphinx {

// Phones separated by spaces ("B R IH S V EY L"), or none for a word that is
// not a lower-case ASCII word (letters and inner apostrophes).
std::optional<std::string> englishPronunciation(const std::string& word);

}  // namespace brisvale::consumers::pocketsphinx
