#include "consumers/pocketsphinx/Pronunciation.h"

extern "C" {
#include <flite/cst_lexicon.h>
#include <flite/cst_val.h>
cst_lexicon* cmu_lex_init(void);
}

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>

namespace brisvale::consumers::pocketsphinx {

namespace {

struct ValDeleter {
    void operator()(cst_val* value) const { delete_val(value); }
};

// The phones of the CMU English acoustic model (without SIL).
constexpr std::array<std::string_view, 39> kPhones = {
    "AA", "AE", "AH", "AO", "AW", "AY", "B",  "CH", "D",  "DH", "EH", "ER", "EY",
    "F",  "G",  "HH", "IH", "IY", "JH", "K",  "L",  "M",  "N",  "NG", "OW", "OY",
    "P",  "R",  "S",  "SH", "T",  "TH", "UH", "UW", "V",  "W",  "Y",  "Z",  "ZH"};

bool isPlainWord(const std::string& word) {
    if (word.empty() || word.size() > 64) return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const char c = word[i];
        const bool letter = c >= 'a' && c <= 'z';
        const bool innerApostrophe = c == '\'' && i > 0 && i + 1 < word.size();
        if (!letter && !innerApostrophe) return false;
    }
    return true;
}

// flite writes stressed vowels with a digit and has a reduced vowel "ax".
std::optional<std::string> modelPhone(std::string_view flitePhone) {
    std::string phone;
    for (char c : flitePhone) {
        if (std::isalpha(static_cast<unsigned char>(c))) phone += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (phone == "AX") phone = "AH";
    for (std::string_view known : kPhones) {
        if (phone == known) return phone;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> englishPronunciation(const std::string& word) {
    if (!isPlainWord(word)) return std::nullopt;
    // The lexicon is one static object inside flite, not known to be thread-safe.
    static std::mutex lexiconMutex;
    std::lock_guard lock(lexiconMutex);
    static cst_lexicon* const lexicon = cmu_lex_init();
    std::unique_ptr<cst_val, ValDeleter> phones(lex_lookup(lexicon, word.c_str(), nullptr, nullptr));
    std::string result;
    for (const cst_val* item = phones.get(); item; item = val_cdr(item)) {
        const char* name = val_string(val_car(item));
        if (!name) return std::nullopt;
        auto phone = modelPhone(name);
        if (!phone) return std::nullopt;
        if (!result.empty()) result += ' ';
        result += *phone;
    }
    if (result.empty()) return std::nullopt;
    return result;
}

}  // namespace brisvale::consumers::pocketsphinx
