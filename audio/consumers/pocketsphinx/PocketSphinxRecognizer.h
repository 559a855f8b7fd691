// A speech recognizer on one PocketSphinx decoder.
//
// The decoder is loaded once, by isAvailable() or by the first task, and then
// decodes one continuous stream: the audio of each request follows the audio
// of the one before, and tasks take turns in the order they were started, on
// the recognizer's own thread, which converts the appended audio to 16 kHz
// mono, decodes it as it arrives and calls the result handler there too.
//
// Nothing heard is dropped between requests: a cancelled task stops where the
// decoder is, and the next task decodes the audio its request still held and
// delivers it as it goes (a caller that rotates requests while the decoder is
// behind real time keeps getting text); audio of a request that ended with the
// no-speech error goes on through the decoder; every word not yet delivered
// when a task ended is delivered by the next task. Every result says how far
// the task's audio is decoded (decodedSeconds), and one comes after each
// 100 ms of decoded audio while the task has text, changed or not (each second
// while it has none). A word at the end of the audio heard so far may still grow,
// so a partial result holds a word back until the decoder has heard a little
// past its end (0.1 s); a final result (endAudio without cancel) has them all.
//
// Words of an ended utterance are settled; those of the utterance in progress
// may still change when it ends, with the final passes of the search. Every
// result says up to where its words are settled (settledSeconds). A task
// cancelled with cancelKeepingWordsAfter hands the words after the given
// point on to the next task, which delivers them as the utterance they belong
// to goes on: decoded with the audio that follows.
//
// The decoder ends an utterance that has words at a pause it hears (its voice
// activity ends, or no word changes for 1.5 s), and once an utterance has lasted 20 s from
// its first word, at the first short pause after a word (at the latest after
// 30 s); words of ended utterances never change again. At those two limits the
// cut may fall in running speech: the words that end less than 0.5 s before
// it are decoded again, with the audio that follows, as the next utterance. A task that has heard
// no word after 30 s of audio reports the no-speech error.
#pragma once

#include "consumers/SpeechService.h"
#include "consumers/pocketsphinx/Decoder.h"
#include "consumers/pocketsphinx/RecognizerTiming.h"
#include "media/AudioConverter.h"

#include <memory>
#include <string>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

// The errors a task reports when its model cannot be loaded, or when the
// decoder or the conversion of its audio fails while it runs.
inline constexpr const char* kEngineErrorDomain = "brisvale.pocketsphinx";
inline constexpr std::int64_t kModelUnavailableCode = 1;
inline constexpr std::int64_t kRecognitionFailedCode = 2;

// makeConverter turns appended audio of another format into the decoder's.
std::shared_ptr<SpeechRecognizer> makePocketSphinxRecognizer(const ModelFiles& model,
                                                             media::ConverterFactory makeConverter = media::makeSoxrConverter);

}  // namespace brisvale::consumers::pocketsphinx
