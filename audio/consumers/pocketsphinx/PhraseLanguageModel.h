// The language model that favours the words of the host's contextual phrases.
#pragma once

#include <string>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

// A small ARPA language model over the words of the phrases: every word as a
// unigram and each word followed by the next one of its phrase as a bigram.
// Empty when there are no words.
std::string phraseLanguageModel(const std::vector<std::vector<std::string>>& phrases);

}  // namespace brisvale::consumers::pocketsphinx
