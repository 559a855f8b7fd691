#include "consumers/pocketsphinx/Decoder.h"

#include "consumers/pocketsphinx/PhraseLanguageModel.h"
#include "consumers/pocketsphinx/Pronunciation.h"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

namespace brisvale::consumers::pocketsphinx {

namespace {

// The decoder's one search. A second search would hold a second lexical tree
// of the whole vocabulary (about 40 MB): a new vocabulary replaces the search.
constexpr const char* kSearch = "_default";
// Share of the phrase model in the interpolated language model. Enough to lift
// a phrase word over acoustically close common words, small enough that the
// general model still decides ordinary speech.
constexpr float kPhraseModelWeight = 0.1f;
// Words at least this likely in the general model (log10 of the unigram) are
// common words: "it" -1.9, "who" -2.7, "apple" -4.5; names are rarer
// ("Jenkins" -5.7, "Siobhan" -6.3).
constexpr double kCommonWordLog10 = -5.0;

void discardLog(void*, err_lvl_t, const char*, ...) {}

// The library's log is process-wide; it is silenced once, before any decoder
// exists. Each decoder also gets "-logfn /dev/null" for the configuration dump
// that ps_init writes to the log file directly.
void silenceEngineLog() {
    static std::once_flag once;
    std::call_once(once, [] { err_set_callback(discardLog, nullptr); });
}

bool isFiller(const char* word) {
    return !word || word[0] == '<' || word[0] == '[' || word[0] == '+' || word[0] == '\0';
}

std::string baseSpelling(const char* word) {
    std::string text(word);
    // Alternative pronunciations are written "word(2)".
    if (const auto open = text.find('('); open != std::string::npos && open > 0 && text.back() == ')') {
        text.erase(open);
    }
    return text;
}

// An anonymous in-memory file, named by a /proc path for the library's fopen.
class MemoryFile {
public:
    explicit MemoryFile(const std::string& contents) : fd_(memfd_create("brisvale-phrases", MFD_CLOEXEC)) {
        if (fd_ < 0) return;
        std::size_t written = 0;
        while (written < contents.size()) {
            const ssize_t n = ::write(fd_, contents.data() + written, contents.size() - written);
            if (n <= 0) {
                ::close(fd_);
                fd_ = -1;
                return;
            }
            written += static_cast<std::size_t>(n);
        }
    }
    ~MemoryFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    bool ok() const { return fd_ >= 0; }
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

}  // namespace

void Decoder::DecoderDeleter::operator()(ps_decoder_s* decoder) const { ps_free(decoder); }
void Decoder::ConfigDeleter::operator()(cmd_ln_s* config) const { cmd_ln_free_r(config); }
void Decoder::ModelDeleter::operator()(ngram_model_s* model) const { ngram_model_free(model); }

std::unique_ptr<Decoder> Decoder::load(const ModelFiles& model) {
    silenceEngineLog();
    std::unique_ptr<Decoder> decoder(new Decoder());
    // No "-lm": the search is built once the vocabulary is known (buildSearch),
    // so that the lexical tree of the whole vocabulary is built only once.
    decoder->config_.reset(cmd_ln_init(nullptr, ps_args(), TRUE,                      //
                                       "-hmm", model.acousticModel.c_str(),            //
                                       "-dict", model.dictionary.c_str(),              //
                                       "-logfn", "/dev/null",                          //
                                       "-samprate", "16000",                           //
                                       // Lighter search: two best Gaussians per mixture instead
                                       // of four, phone lookahead, at most 20 words ending per
                                       // frame. Together about 40 % less CPU, with the same word
                                       // error on test speech.
                                       "-topn", "2",                                   //
                                       "-pl_window", "5",                              //
                                       "-maxwpf", "20",                                //
                                       nullptr));
    if (!decoder->config_) return nullptr;
    decoder->decoder_.reset(ps_init(decoder->config_.get()));
    if (!decoder->decoder_) return nullptr;
    decoder->baseLanguageModel_.reset(ngram_model_read(decoder->config_.get(), model.languageModel.c_str(), NGRAM_AUTO,
                                                       ps_get_logmath(decoder->decoder_.get())));
    if (!decoder->baseLanguageModel_) return nullptr;
    decoder->dictionaryPath_ = model.dictionary;
    return decoder;
}

Decoder::~Decoder() = default;

bool Decoder::buildSearch(ngram_model_s* languageModel) {
    ps_decoder_t* ps = decoder_.get();
    // The search keeps its own reference to the model; the one it replaces is
    // freed, so the decoder points at the new one at once.
    if (ps_set_lm(ps, kSearch, languageModel) < 0) return false;
    hasSearch_ = true;
    return ps_set_search(ps, kSearch) >= 0;
}

std::optional<std::string> Decoder::phonesOf(const PhraseToken& token) const {
    std::string phones;
    for (const auto& part : token.spokenParts) {
        std::optional<std::string> partPhones = part.phones;
        if (!partPhones) {
            if (char* found = ps_lookup_word(decoder_.get(), part.word.c_str())) {
                partPhones = found;
                ckd_free(found);
            } else {
                partPhones = englishPronunciation(part.word);
            }
        }
        if (!partPhones || partPhones->empty()) continue;  // a part without pronunciation is left out
        if (!phones.empty()) phones += ' ';
        phones += *partPhones;
    }
    if (phones.empty()) return std::nullopt;
    return phones;
}

// Before the first search exists, words go straight into the dictionary. Once
// a search exists, ps_add_word would also add each word to the search's
// language-model set, and this library's sets map a word added that way to
// the wrong entries of their models, which later makes the scorer read
// outside the model (a crash in the middle of an utterance); the dictionary
// is then loaded again with the words instead.
bool Decoder::addWords(const std::map<std::string, std::string>& words) {
    if (hasSearch_) {
        const auto before = addedWords_;
        addedWords_.insert(words.begin(), words.end());
        if (reloadDictionary()) return true;
        addedWords_ = before;  // the old dictionary stays in use
        return false;
    }
    for (const auto& [word, phones] : words) {
        if (ps_add_word(decoder_.get(), word.c_str(), phones.c_str(), FALSE) >= 0) addedWords_.emplace(word, phones);
    }
    return true;
}

bool Decoder::reloadDictionary() {
    std::ifstream base(dictionaryPath_, std::ios::binary);
    if (!base) return false;
    std::string contents((std::istreambuf_iterator<char>(base)), std::istreambuf_iterator<char>());
    if (!contents.empty() && contents.back() != '\n') contents += '\n';
    for (const auto& [word, phones] : addedWords_) contents += word + ' ' + phones + '\n';
    MemoryFile file(contents);
    if (!file.ok()) return false;
    // Every search is rebuilt for the new dictionary; the current one must not be
    // in an utterance.
    return ps_load_dict(decoder_.get(), file.path().c_str(), nullptr, nullptr) >= 0;
}

bool Decoder::isCommonWord(const std::string& word) const {
    ngram_model_t* base = baseLanguageModel_.get();
    const int32 id = ngram_wid(base, word.c_str());
    if (id == NGRAM_INVALID_WID || id == ngram_unknown_wid(base)) return false;
    int32 used = 0;
    const int32 probability = ngram_ng_prob(base, id, nullptr, 0, &used);
    return logmath_log_to_log10(ps_get_logmath(decoder_.get()), probability) >= kCommonWordLog10;
}

void Decoder::usePhrases(const std::vector<std::string>& phrases) {
    if (usesPhrases(phrases)) return;
    const bool wasInUtterance = inUtterance_;
    if (inUtterance_) {
        ps_end_utt(decoder_.get());
        inUtterance_ = false;
    }
    applyPhrases(phrases);
    if (wasInUtterance) inUtterance_ = ps_start_utt(decoder_.get()) >= 0;
}

void Decoder::applyPhrases(const std::vector<std::string>& phrases) {
    ps_decoder_t* ps = decoder_.get();
    phrases_ = phrases;
    phraseSpelling_ = {};

    // Pronunciations of the words that the dictionary lacks.
    std::vector<std::vector<PhraseToken>> tokenized;
    std::map<std::string, std::string> missing;
    for (const auto& phrase : phrases) {
        tokenized.push_back(phraseTokens(phrase));
        for (const auto& token : tokenized.back()) {
            if (addedWords_.count(token.key) || missing.count(token.key)) continue;
            if (char* known = ps_lookup_word(ps, token.key.c_str())) {
                ckd_free(known);
                continue;
            }
            if (auto phones = phonesOf(token)) missing.emplace(token.key, *phones);
        }
    }
    if (!missing.empty()) addWords(missing);

    std::vector<std::vector<std::string>> usable;
    for (const auto& tokens : tokenized) {
        std::vector<PhraseSpelling::Word> words;
        std::vector<std::string> keys;
        for (const auto& token : tokens) {
            char* known = ps_lookup_word(ps, token.key.c_str());
            if (!known) continue;
            ckd_free(known);
            words.push_back({token.key, token.written, addedWords_.count(token.key) || !isCommonWord(token.key)});
            keys.push_back(token.key);
        }
        if (keys.empty()) continue;
        usable.push_back(std::move(keys));
        phraseSpelling_.addPhrase(words);
    }
    if (auto set = phraseModelSet(usable); set && buildSearch(set.get())) return;
    // No phrase word is usable (or its model could not be made): the general model alone.
    buildSearch(baseLanguageModel_.get());
}

// The general model interpolated with a small model of the phrases; none
// when there are no usable words.
std::unique_ptr<ngram_model_s, Decoder::ModelDeleter> Decoder::phraseModelSet(
    const std::vector<std::vector<std::string>>& phrases) const {
    const std::string arpa = phraseLanguageModel(phrases);
    if (arpa.empty()) return nullptr;
    MemoryFile file(arpa);
    if (!file.ok()) return nullptr;
    // The model retains the log tables itself.
    std::unique_ptr<ngram_model_s, ModelDeleter> phraseModel(
        ngram_model_read(config_.get(), file.path().c_str(), NGRAM_ARPA, ps_get_logmath(decoder_.get())));
    if (!phraseModel) return nullptr;
    // The set keeps its own references to both models (this library version
    // retains them). It is built on the general model itself, never on a set,
    // so that no set is nested in another.
    ngram_model_t* models[2] = {baseLanguageModel_.get(), phraseModel.get()};
    char baseName[] = "base";
    char phraseName[] = "phrases";
    char* names[2] = {baseName, phraseName};
    const float32 weights[2] = {1.0f - kPhraseModelWeight, kPhraseModelWeight};
    return std::unique_ptr<ngram_model_s, ModelDeleter>(ngram_model_set_init(config_.get(), models, names, weights, 2));
}

bool Decoder::startStream() {
    ps_decoder_t* ps = decoder_.get();
    if (inUtterance_) {
        ps_end_utt(ps);
        inUtterance_ = false;
    }
    if (!hasSearch_) applyPhrases({});
    if (!hasSearch_) return false;
    if (ps_start_stream(ps) < 0 || ps_start_utt(ps) < 0) return false;
    inUtterance_ = true;
    return true;
}

bool Decoder::process(std::span<const std::int16_t> samples) {
    if (!inUtterance_) return false;
    return ps_process_raw(decoder_.get(), samples.data(), samples.size(), FALSE, FALSE) >= 0;
}

bool Decoder::inSpeech() const { return ps_get_in_speech(decoder_.get()) != 0; }

int Decoder::searchedFrames() const { return inUtterance_ ? ps_get_n_frames(decoder_.get()) : 0; }

// The segment iterator finds the best path itself (the backtrace of the
// search, or the lattice's best path once the utterance ended): a text
// hypothesis (ps_get_hyp) first would only trace the same path once more.
std::vector<DecodedWord> Decoder::segments() const {
    std::vector<DecodedWord> result;
    ps_decoder_t* ps = decoder_.get();
    for (ps_seg_t* segment = ps_seg_iter(ps); segment; segment = ps_seg_next(segment)) {
        int start = 0;
        int end = 0;
        const char* word = ps_seg_word(segment);
        if (isFiller(word)) continue;
        ps_seg_frames(segment, &start, &end);
        result.push_back({baseSpelling(word), start, end});
    }
    return result;
}

std::vector<DecodedWord> Decoder::partialWords() const {
    if (!inUtterance_) return {};
    return segments();
}

bool Decoder::finishUtterance(std::vector<DecodedWord>& result) {
    ps_decoder_t* ps = decoder_.get();
    result.clear();
    if (inUtterance_) {
        ps_end_utt(ps);
        inUtterance_ = false;
        result = segments();
    }
    if (ps_start_utt(ps) < 0) return false;
    inUtterance_ = true;
    return true;
}

}  // namespace brisvale::consumers::pocketsphinx
