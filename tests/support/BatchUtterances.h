// The decoder's own pass over a whole track, as the batch decoder makes it: an
// utterance ends wherever its voice detector hears a pause. The helper's text
// is measured against it.
#pragma once

#include "consumers/pocketsphinx/Decoder.h"
#include "support/SpeechFixture.h"

#include <algorithm>
#include <vector>

namespace brisvale::testing {

// The words of each utterance, in order; the decoder's stream must be started.
inline std::vector<std::vector<consumers::pocketsphinx::DecodedWord>> batchUtterances(
    consumers::pocketsphinx::Decoder& decoder, const Samples& audio) {
    std::vector<std::vector<consumers::pocketsphinx::DecodedWord>> utterances;
    std::vector<consumers::pocketsphinx::DecodedWord> words;
    bool wasInSpeech = false;
    for (std::size_t at = 0; at < audio.size(); at += 1600) {
        decoder.process({audio.data() + at, std::min<std::size_t>(1600, audio.size() - at)});
        const bool speech = decoder.inSpeech();
        if (wasInSpeech && !speech && decoder.finishUtterance(words)) utterances.push_back(words);
        wasInSpeech = speech;
    }
    if (decoder.finishUtterance(words)) utterances.push_back(words);
    return utterances;
}

}  // namespace brisvale::testing
