// One PocketSphinx decoder: a loaded model (about 105 MB) that decodes one
// stream of 16 kHz 16-bit mono audio at a time, with the host's phrases
// favoured. Not thread-safe: its owner uses it from one thread at a time.
// Which models are installed is ModelFolder's business; how phrase words are
// written, PhraseSpelling's.
#pragma once

#include "consumers/pocketsphinx/ModelFolder.h"
#include "consumers/pocketsphinx/PhraseSpelling.h"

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
    // Frames the search has taken in the utterance in progress: its partial
    // words can change only when this does.
    int searchedFrames() const;
    // The best words of the utterance so far (may still be revised).
    std::vector<DecodedWord> partialWords() const;
    // Ends the utterance (with the final passes of the search), returns its
    // words and begins the next utterance of the same stream. False when the
    // next utterance could not begin (the decoder is then unusable until the
    // next stream).
    bool finishUtterance(std::vector<DecodedWord>& words);

private:
    Decoder() = default;
    std::vector<DecodedWord> segments() const;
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
