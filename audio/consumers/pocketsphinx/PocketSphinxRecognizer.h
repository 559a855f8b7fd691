// A speech recognizer on one PocketSphinx decoder.
//
// The decoder is loaded once, by isAvailable() or by the first task, and then
// reused: each task restarts its stream, so the time line of a task starts at
// the first sample of its request. Tasks run one after another on the
// recognizer's own thread, which converts the appended audio to 16 kHz mono,
// decodes it as it arrives and calls the result handler there too.
//
// Within a task the decoder ends an utterance at each pause (and after 1.5 s of
// audio without a new word, or 20 s of speech); words of ended utterances and
// their times never change again, only the utterance in progress is revised.
// A task that has heard no word after 30 s of audio ends with the no-speech
// error.
#pragma once

#include "consumers/SpeechService.h"
#include "consumers/pocketsphinx/Decoder.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

// Fixed values of the recognizer's behaviour.
struct RecognizerTiming {
    static constexpr double kNoSpeechSeconds = 30.0;
    static constexpr double kStableUtteranceSeconds = 1.5;
    static constexpr double kMaxUtteranceSeconds = 20.0;
};

// The error a task reports when its model cannot be loaded.
inline constexpr const char* kEngineErrorDomain = "brisvale.pocketsphinx";
inline constexpr std::int64_t kModelUnavailableCode = 1;

std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const ModelFiles& model);

// The spelling shown for a recognised word: the spelling of a contextual phrase
// that contains the word ("Brisvale" for "brisvale"), "I" for the pronoun, else
// the dictionary's.
class Spellings {
public:
    explicit Spellings(const std::vector<std::string>& contextualStrings);
    std::string operator()(const std::string& word) const;

private:
    std::map<std::string, std::string> phraseSpellings_;
};

}  // namespace brisvale::consumers::pocketsphinx
