#include "consumers/pocketsphinx/Pronunciation.h"

extern "C" {
#include <flite/cst_lexicon.h>
#include <flite/cst_val.h>
cst_lexicon* cmu_lex_init(void);
}

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <cctype>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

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

// Letter names, digits and symbols as they are spoken.
constexpr std::array<std::string_view, 26> kLetterNames = {
    "EY", "B IY", "S IY", "D IY", "IY", "EH F", "JH IY", "EY CH", "AY", "JH EY", "K EY", "EH L", "EH M",
    "EH N", "OW", "P IY", "K Y UW", "AA R", "EH S", "T IY", "Y UW", "V IY", "D AH B AH L Y UW", "EH K S", "W AY", "Z IY"};
constexpr std::array<std::string_view, 10> kDigitNames = {"Z IH R OW", "W AH N", "T UW", "TH R IY", "F AO R",
                                                          "F AY V",    "S IH K S", "S EH V AH N", "EY T", "N AY N"};

std::optional<std::string_view> symbolName(char c) {
    switch (c) {
        case '.': return "D AA T";
        case '+': return "P L AH S";
        case '#': return "SH AA R P";
        case '&': return "AE N D";
        case '@': return "AE T";
        case '/': return "S L AE SH";
        case '%': return "P ER S EH N T";
        case '$': return "D AA L ER";
        case '=': return "IY K W AH L Z";
        default: return std::nullopt;  // a separator, or not spoken
    }
}

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isLetter(char c) { return isUpper(c) || isLower(c); }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The token in plain ASCII letters ("Anaïs" becomes "Anais", "Nguyễn" becomes
// "Nguyen"); what has no ASCII form is dropped.
std::string asciiSpelling(const icu::UnicodeString& token) {
    static std::mutex mutex;  // one transliterator, used by one thread at a time
    std::lock_guard lock(mutex);
    static const std::unique_ptr<icu::Transliterator> transliterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> made(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        if (U_FAILURE(status)) made.reset();
        return made;
    }();
    icu::UnicodeString text(token);
    if (transliterator) transliterator->transliterate(text);
    std::string utf8;
    text.toUTF8String(utf8);
    std::string ascii;
    for (char c : utf8) {
        if (static_cast<unsigned char>(c) < 0x80) ascii += c;
    }
    return ascii;
}

bool hasVowel(std::string_view word) { return word.find_first_of("aeiouy") != std::string_view::npos; }

// A run of letters split where the case changes: "PostgreSQL" into "Postgre"
// and "SQL", "OAuth" into "O" and "Auth", "iPhone" into "i" and "Phone".
std::vector<std::string> casePieces(const std::string& run) {
    std::vector<std::string> pieces;
    std::string current;
    for (std::size_t i = 0; i < run.size(); ++i) {
        const char c = run[i];
        if (!current.empty() && isLetter(c)) {
            const char previous = current.back();
            const bool lowerToUpper = isLower(previous) && isUpper(c);
            // "SQLServer", "OAuth": the last capital of a capital run begins the next piece.
            const bool upperRunEnds = isUpper(previous) && isUpper(c) && i + 1 < run.size() && isLower(run[i + 1]);
            if (lowerToUpper || upperRunEnds) {
                pieces.push_back(current);
                current.clear();
            }
        }
        current += c;
    }
    if (!current.empty()) pieces.push_back(current);
    return pieces;
}

void addLetters(std::vector<SpokenPart>& parts, const std::string& letters) {
    for (char c : letters) {
        if (isLetter(c)) parts.push_back({std::string(1, lower(c)), std::string(kLetterNames[lower(c) - 'a'])});
    }
}

void addLetterRun(std::vector<SpokenPart>& parts, const std::string& run) {
    for (const auto& piece : casePieces(run)) {
        std::string word;
        bool allUpper = true;
        for (char c : piece) {
            if (c == '\'') continue;
            word += lower(c);
            allUpper = allUpper && isUpper(c);
        }
        if (word.empty()) continue;
        // Capital runs ("SQL", "IT" inside "ITSupport") and words without a
        // vowel ("js") are said letter by letter; a lone capital ("O" of
        // "OAuth") is its letter's name.
        if ((allUpper && word.size() <= 5) || !hasVowel(word)) {
            addLetters(parts, word);
        } else {
            std::string spelled;
            for (char c : piece) spelled += lower(c);
            while (!spelled.empty() && spelled.back() == '\'') spelled.pop_back();
            while (!spelled.empty() && spelled.front() == '\'') spelled.erase(spelled.begin());
            parts.push_back({spelled, std::nullopt});
        }
    }
}

std::vector<SpokenPart> spokenParts(const std::string& ascii) {
    std::vector<SpokenPart> parts;
    std::string run;
    const auto finishRun = [&] {
        if (!run.empty()) addLetterRun(parts, run);
        run.clear();
    };
    for (std::size_t i = 0; i < ascii.size(); ++i) {
        const char c = ascii[i];
        const bool innerApostrophe = c == '\'' && !run.empty() && i + 1 < ascii.size() && isLetter(ascii[i + 1]);
        if (isLetter(c) || innerApostrophe) {
            run += c;
            continue;
        }
        finishRun();
        if (c >= '0' && c <= '9') {
            parts.push_back({std::string(1, c), std::string(kDigitNames[c - '0'])});
        } else if (auto name = symbolName(c)) {
            parts.push_back({std::string(1, c), std::string(*name)});
        }
    }
    finishRun();
    return parts;
}

// A vowel with a diaeresis after another vowel is said apart from it, as a
// syllable of its own ("Anaïs" as "ana-is", "Zoë" as "zo-e", "Noël" as
// "no-el"); read as one ASCII word, the two vowels would make one sound
// ("anais" rhyming with "okay"). An umlaut after a consonant ("Björk",
// "Müller") changes its vowel only and splits nothing.
bool isDiaeresisVowel(UChar32 c) {
    switch (c) {
        case 0x00E4: case 0x00EB: case 0x00EF: case 0x00F6: case 0x00FC: case 0x00FF:  // ä ë ï ö ü ÿ
        case 0x00C4: case 0x00CB: case 0x00CF: case 0x00D6: case 0x00DC: case 0x0178:  // Ä Ë Ï Ö Ü Ÿ
            return true;
        default:
            return false;
    }
}

bool isAsciiVowel(UChar32 c) {
    switch (c) {
        case 'a': case 'e': case 'i': case 'o': case 'u': case 'y':
        case 'A': case 'E': case 'I': case 'O': case 'U': case 'Y':
            return true;
        default:
            return false;
    }
}

// The spoken parts of a written token, in composed form, split where a
// diaeresis separates two vowels.
std::vector<SpokenPart> spokenPartsOf(const icu::UnicodeString& written) {
    icu::UnicodeString text = written;
    UErrorCode status = U_ZERO_ERROR;
    if (const icu::Normalizer2* composer = icu::Normalizer2::getNFCInstance(status); U_SUCCESS(status)) {
        icu::UnicodeString composed = composer->normalize(written, status);
        if (U_SUCCESS(status)) text = std::move(composed);  // else the token as written
    }
    std::vector<SpokenPart> parts;
    int32_t pieceStart = 0;
    UChar32 previous = U_SENTINEL;
    for (int32_t at = 0; at < text.length(); at = text.moveIndex32(at, 1)) {
        const UChar32 c = text.char32At(at);
        if (at > pieceStart && isDiaeresisVowel(c) && (isAsciiVowel(previous) || isDiaeresisVowel(previous))) {
            auto piece = spokenParts(asciiSpelling(text.tempSubStringBetween(pieceStart, at)));
            parts.insert(parts.end(), piece.begin(), piece.end());
            pieceStart = at;
        }
        previous = c;
    }
    auto rest = spokenParts(asciiSpelling(text.tempSubStringBetween(pieceStart)));
    parts.insert(parts.end(), rest.begin(), rest.end());
    return parts;
}

// Punctuation around a token belongs to the sentence, not to the word.
std::string_view trimmedToken(std::string_view token) {
    constexpr std::string_view outer = ",;:!?\"'()[]{}<>.";
    while (!token.empty() && outer.find(token.front()) != std::string_view::npos) token.remove_prefix(1);
    while (!token.empty() && outer.find(token.back()) != std::string_view::npos) token.remove_suffix(1);
    return token;
}

// The dictionary spelling: lower case, without the characters that the
// recogniser reads as markup (brackets of fillers and alternative
// pronunciations, a leading plus).
std::string dictionaryKey(const icu::UnicodeString& token) {
    icu::UnicodeString lowered(token);
    lowered.toLower(icu::Locale::getRoot());
    std::string utf8;
    lowered.toUTF8String(utf8);
    std::string key;
    for (char c : utf8) {
        if (std::string_view("()[]<>{}").find(c) == std::string_view::npos) key += c;
    }
    while (!key.empty() && key.front() == '+') key.erase(key.begin());
    return key;
}

}  // namespace

std::vector<PhraseToken> phraseTokens(const std::string& phrase) {
    std::vector<PhraseToken> tokens;
    const icu::UnicodeString text = icu::UnicodeString::fromUTF8(phrase);
    // Split at white space (the phrase is valid UTF-8 and has no control characters).
    int32_t at = 0;
    while (at < text.length()) {
        while (at < text.length() && u_isUWhiteSpace(text.char32At(at))) at = text.moveIndex32(at, 1);
        int32_t end = at;
        while (end < text.length() && !u_isUWhiteSpace(text.char32At(end))) end = text.moveIndex32(end, 1);
        if (end == at) break;
        std::string utf8;
        text.tempSubStringBetween(at, end).toUTF8String(utf8);
        at = end;
        const std::string written(trimmedToken(utf8));
        if (written.empty()) continue;
        const icu::UnicodeString unicodeWritten = icu::UnicodeString::fromUTF8(written);
        PhraseToken token{written, dictionaryKey(unicodeWritten), spokenPartsOf(unicodeWritten)};
        if (token.key.empty() || token.spokenParts.empty()) continue;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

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
