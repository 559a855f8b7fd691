#include "consumers/pocketsphinx/PhraseSpelling.h"
#include "consumers/pocketsphinx/Pronunciation.h"

#include <gtest/gtest.h>

namespace brisvale::consumers::pocketsphinx {
namespace {

// A token's spoken parts as text: words as themselves, fixed phones in brackets.
std::string spoken(const PhraseToken& token) {
    std::string text;
    for (const auto& part : token.spokenParts) {
        if (!text.empty()) text += ' ';
        text += part.phones ? "[" + *part.phones + "]" : part.word;
    }
    return text;
}

TEST(PhraseTokens, SpellTheDictionaryKeyAndThePronunciationApart) {
    struct Case {
        const char* phrase;
        const char* written;
        const char* key;
        const char* spoken;
    };
    const Case cases[] = {
        {"Nguyễn", "Nguyễn", "nguyễn", "nguyen"},                // accents: Latin-ASCII for the sound, kept in writing
        {"Łukasz", "Łukasz", "łukasz", "lukasz"},
        {"Anaïs", "Anaïs", "anaïs", "ana is"},                   // a diaeresis parts two vowels
        {"Zoë", "Zoë", "zoë", "zo e"},
        {"Zoe\u0308", "Zoe\u0308", "zoe\u0308", "zo e"},           // also when written decomposed
        {"Björk", "Björk", "björk", "bjork"},                    // an umlaut after a consonant parts nothing
        {"IT", "IT", "it", "[AY] [T IY]"},                      // a capital run is said letter by letter
        {"PostgreSQL", "PostgreSQL", "postgresql", "postgre [EH S] [K Y UW] [EH L]"},
        {"OAuth", "OAuth", "oauth", "[OW] auth"},
        {"Node.js", "Node.js", "node.js", "node [D AA T] [JH EY] [EH S]"},  // symbols by name, no vowel: letters
        {"C++", "C++", "c++", "[S IY] [P L AH S] [P L AH S]"},
        {"3D", "3D", "3d", "[TH R IY] [D IY]"},
        {"(Kafka),", "Kafka", "kafka", "kafka"},               // sentence punctuation is not part of the word
        {"O'Brien", "O'Brien", "o'brien", "o'brien"},
        {"[noise]", "noise", "noise", "noise"},                 // never markup for the recogniser
        {"+1", "+1", "1", "[P L AH S] [W AH N]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        const auto tokens = phraseTokens(c.phrase);
        ASSERT_EQ(tokens.size(), 1u);
        EXPECT_EQ(tokens[0].written, c.written);
        EXPECT_EQ(tokens[0].key, c.key);
        EXPECT_EQ(spoken(tokens[0]), c.spoken);
    }
}

TEST(PhraseTokens, SplitAtWhiteSpaceAndLeaveOutWhatCannotBeSpoken) {
    const auto tokens = phraseTokens("  The\u00a0Who -- ~~ quarterly\u2003review ");
    std::vector<std::string> keys;
    for (const auto& token : tokens) keys.push_back(token.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"the", "who", "quarterly", "review"}));
    EXPECT_TRUE(phraseTokens("--- ... !?").empty());
    EXPECT_TRUE(phraseTokens("").empty());
}

TEST(PhraseSpelling, KeepsCapitalsOnlyForAddedWordsAndWholePhrases) {
    PhraseSpelling spelling;
    spelling.ownWords = {{"anaïs", "Anaïs"}, {"node.js", "Node.js"}};
    spelling.sequences = {{{"the", "who"}, {"The", "Who"}}, {{"new", "york", "times"}, {"New", "York", "Times"}},
                          {{"new", "york"}, {"New", "York"}}};
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> written;
    };
    const Case cases[] = {
        {{"ask", "anaïs", "about", "node.js"}, {"ask", "Anaïs", "about", "Node.js"}},
        // "IT" and "Who" alone are dictionary words: they keep the dictionary's spelling.
        {{"who", "it", "had", "been"}, {"who", "it", "had", "been"}},
        {{"i", "saw", "the", "who"}, {"I", "saw", "The", "Who"}},
        {{"the", "new", "york", "times", "in", "new", "york"}, {"the", "New", "York", "Times", "in", "New", "York"}},
        {{"the", "the", "who", "who"}, {"the", "The", "Who", "who"}},
        {{}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(spelling.spell(c.keys), c.written);
    // A sequence without words matches nothing (it once looped for ever).
    spelling.sequences.push_back({});
    EXPECT_EQ(spelling.spell({"the", "who"}), (std::vector<std::string>{"The", "Who"}));
}

}  // namespace
}  // namespace brisvale::consumers::pocketsphinx
