// The recognizer's segmentation policy: when an utterance of the decoded stream
// ends, which of its words stand at a cut in running speech, and when a task
// has heard no speech. Plain and single-threaded: its owner drives it with what
// the decoder reports after each 100 ms of the stream.
//
// An utterance that has words ends at a pause the decoder hears (its voice
// activity ends), when its words have not changed for 1.5 s, once it has lasted
// 20 s from its first word at the first short pause after a word, and at the
// latest after 30 s (RecognizerTiming). The last two cut in running speech.
#pragma once

#include "consumers/pocketsphinx/Decoder.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

class UtteranceSegmentation {
public:
    enum class Cut {
        None,
        AtPause,   // a pause, heard or a stall: the words are whole
        InSpeech,  // at a length limit: the last words may go on after the cut
    };

    // An utterance begins at this stream sample (a new stream, or one that its
    // owner ended itself).
    void begin(std::int64_t streamSamples);

    // After each 100 ms of the stream: whether the decoder hears speech, the
    // utterance's words so far on the stream's frames, and whether they changed
    // since the last check. Where it says to cut, the next utterance begins.
    Cut check(bool inSpeech, const std::vector<DecodedWord>& words, bool wordsChanged, std::int64_t streamSamples);

    // At a cut in speech (the stream's frame cutFrame), the ended utterance's
    // words that end less than 0.5 s before the cut are decoded again, from
    // fromFrame on, with the audio that follows. None when every word stands,
    // or when the stream's audio from fromFrame on is no longer held (it is
    // held from historyStart, a stream sample).
    struct Replay {
        std::size_t keptWords = 0;
        int fromFrame = 0;
    };
    static std::optional<Replay> replayAfterCut(const std::vector<DecodedWord>& words, int cutFrame,
                                                std::int64_t historyStart);

    // Whether a task that heard this many samples without a word has heard no speech.
    static bool heardNoSpeech(std::int64_t samplesHeard, bool heardWords);

private:
    std::optional<std::int64_t> firstSpeech_;  // stream sample of the utterance's first word
    std::int64_t lastChange_ = 0;              // stream sample at which its words last changed
    bool wasInSpeech_ = false;
};

}  // namespace brisvale::consumers::pocketsphinx
