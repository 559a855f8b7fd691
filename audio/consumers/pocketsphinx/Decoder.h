// One PocketSphinx decoder: a loaded model (about 105 MB) that decodes one
// stream of 16 kHz 16-bit mono audio at a time. Not thread-safe: its owner
// uses it from one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct ps_decoder_s;
struct cmd_ln_s;
struct ngram_model_s;

namespace brisvale::consumers::pocketsphinx {

struct PhraseToken;

// The files of one installed model.
struct ModelFiles {
    std::string locale;         // "en-US"
    std::string acousticModel;  // folder
    std::string languageModel;
    std::string dictionary;
};

// The complete models in a model folder laid out as Debian's pocketsphinx-en-us
// lays it out: <lang>/<lang>/ (acoustic model), <lang>/<lang>.lm.bin and
// <lang>/cmudict-<lang>.dict (or <lang>/<lang>.dict).
std::vector<ModelFiles> installedModels(const std::string& folder);

// "en-us", "en_US" and "en-US" all name the locale "en-US"; empty when the
// identifier is not a language-region pair.
std::string canonicalLocale(const std::string& identifier);

// A small ARPA language model over the words of the phrases: every word as a
// unigram and each word followed by the next one of its phrase as a bigram.
// Empty when there are no words.
std::string phraseLanguageModel(const std::vector<std::vector<std::string>>& phrases);

// How recognised phrase words are written: a word that a phrase added to the
// dictionary, or a rare one of the dictionary (a name such as "Siobhan"),
// keeps the phrase's spelling ("Anaïs"); a phrase of several words keeps its
// spelling where all its words come in a row ("The Who"). A common word on its
// own keeps the dictionary's spelling, whatever the phrases write ("IT" leaves
// "it" alone).
struct PhraseSpelling {
    std::map<std::string, std::string> ownWords;  // recogniser spelling -> written
    struct Sequence {
        std::vector<std::string> keys;
        std::vector<std::string> written;
    };
    std::vector<Sequence> sequences;  // phrases of two or more words

    // The written form of recognised words (recogniser spellings, in order).
    std::vector<std::string> spell(const std::vector<std::string>& keys) const;
};

struct DecodedWord {
    std::string text;  // dictionary spelling without the "(2)" of alternative pronunciations
    int startFrame = 0;  // 100 frames per second from the start of the stream
    int endFrame = 0;
};

class Decoder {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kFramesPerSecond = 100;

    // None when the model does not load. Nothing of the engine reaches standard error.
    static std::unique_ptr<Decoder> load(const ModelFiles& model);
    ~Decoder();
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    // Favours the words of the phrases; words missing from the dictionary are
    // added with a pronunciation made from their spoken parts (and stay known,
    // as plain words, for the decoder's life). Ends an utterance in progress
    // (its words are dropped: collect them first) and begins the next, except
    // when the list is the one in use, which costs nothing. Never fails: what
    // cannot be used is left out. Cheapest before the first stream: the search
    // is then built once, with the phrases.
    void usePhrases(const std::vector<std::string>& phrases);
    bool usesPhrases(const std::vector<std::string>& phrases) const { return phrases_ && *phrases_ == phrases; }
    const PhraseSpelling& phraseSpelling() const { return phraseSpelling_; }

    // Starts a new stream (frame 0) and its first utterance, abandoning any
    // utterance in progress. Without phrases set before, it uses none.
    bool startStream();
    bool process(std::span<const std::int16_t> samples);
    bool inSpeech() const;
    // The best words of the utterance so far (may still be revised).
    std::vector<DecodedWord> partialWords() const;
    // Ends the utterance (with the final passes of the search), returns its
    // words and begins the next utterance of the same stream. False when the
    // next utterance could not begin (the decoder is then unusable until the
    // next stream).
    bool finishUtterance(std::vector<DecodedWord>& words);

private:
    Decoder() = default;
    std::vector<DecodedWord> words() const;
    struct ModelDeleter {
        void operator()(ngram_model_s* model) const;
    };
    bool buildSearch(ngram_model_s* languageModel);
    std::unique_ptr<ngram_model_s, ModelDeleter> phraseModelSet(const std::vector<std::vector<std::string>>& phrases) const;
    std::optional<std::string> phonesOf(const PhraseToken& token) const;
    bool addWords(const std::map<std::string, std::string>& words);
    bool reloadDictionary();
    bool isCommonWord(const std::string& word) const;
    void applyPhrases(const std::vector<std::string>& phrases);

    struct DecoderDeleter {
        void operator()(ps_decoder_s* decoder) const;
    };
    struct ConfigDeleter {
        void operator()(cmd_ln_s* config) const;
    };
    std::unique_ptr<cmd_ln_s, ConfigDeleter> config_;
    std::unique_ptr<ps_decoder_s, DecoderDeleter> decoder_;
    std::unique_ptr<ngram_model_s, ModelDeleter> baseLanguageModel_;
    std::string dictionaryPath_;
    std::map<std::string, std::string> addedWords_;  // recogniser spelling -> phones, for the decoder's life
    std::optional<std::vector<std::string>> phrases_;
    PhraseSpelling phraseSpelling_;
    bool hasSearch_ = false;
    bool inUtterance_ = false;
};

}  // namespace brisvale::consumers::pocketsphinx
