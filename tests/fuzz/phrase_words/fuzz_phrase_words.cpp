// One phrase as the host may send it (any bytes; the vocabulary line is
// checked for UTF-8 and control characters before, but nothing here relies on it).
#include "consumers/pocketsphinx/PhraseSpelling.h"
#include "consumers/pocketsphinx/Pronunciation.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace brisvale::consumers::pocketsphinx;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string phrase(reinterpret_cast<const char*>(data), size);
    PhraseSpelling spelling;
    PhraseSpelling::Sequence sequence;
    std::vector<std::string> keys;
    for (const auto& token : phraseTokens(phrase)) {
        if (token.key.empty() || token.spokenParts.empty()) __builtin_trap();
        for (const auto& part : token.spokenParts) {
            if (!part.phones) (void)englishPronunciation(part.word);
        }
        spelling.ownWords.emplace(token.key, token.written);
        sequence.keys.push_back(token.key);
        sequence.written.push_back(token.written);
        keys.push_back(token.key);
    }
    spelling.sequences.push_back(sequence);
    keys.insert(keys.end(), sequence.keys.begin(), sequence.keys.end());
    if (spelling.spell(keys).size() != keys.size()) __builtin_trap();
    return 0;
}
