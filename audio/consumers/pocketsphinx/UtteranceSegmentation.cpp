/*
 * Decides from sample counts and word frames where the decoded stream is cut. The check carries
 * its state from call to call and restarts it at each cut, while the replay and no-speech
 * decisions work from their arguments alone.
 */
#include "consumers/pocketsphinx/UtteranceSegmentation.h"

#include "consumers/pocketsphinx/RecognizerTiming.h"

namespace brisvale::consumers::pocketsphinx {

namespace {

constexpr std::int64_t kSamplesPerFrame = Decoder::kSampleRate / Decoder::kFramesPerSecond;

std::int64_t samplesOf(double seconds) { return static_cast<std::int64_t>(seconds * Decoder::kSampleRate); }
// The cast truncates, so the added half rounds to the nearest frame.
int framesOf(double seconds) { return static_cast<int>(seconds * Decoder::kFramesPerSecond + 0.5); }

}  // namespace

void UtteranceSegmentation::begin(std::int64_t streamSamples) {
    firstSpeech_.reset();
    lastChange_ = streamSamples;
    wasInSpeech_ = false;
}

UtteranceSegmentation::Cut UtteranceSegmentation::check(bool inSpeech, const std::vector<DecodedWord>& words,
                                                        bool wordsChanged, std::int64_t streamSamples) {
    if (wordsChanged) lastChange_ = streamSamples;
    Cut cut = Cut::None;
    // An utterance ends only once it has words: ending one of noise alone
    // would fit the decoder's running normalisation to that noise, and the
    // speech after it would be misheard.
    if (wasInSpeech_ && !inSpeech && !words.empty()) {
        cut = Cut::AtPause;
    } else if (!words.empty()) {
        // Set once per utterance and then held, so a later revision of the words does not move the
        // start that the length limits count from.
        if (!firstSpeech_) firstSpeech_ = static_cast<std::int64_t>(words.front().startFrame) * kSamplesPerFrame;
        const int pauseFrames = static_cast<int>(streamSamples / kSamplesPerFrame) - words.back().endFrame;
        const std::int64_t spoken = streamSamples - *firstSpeech_;
        const bool stalled = streamSamples - lastChange_ >= samplesOf(RecognizerTiming::kStableUtteranceSeconds);
        const bool longAtPause = spoken >= samplesOf(RecognizerTiming::kMaxUtteranceSeconds) &&
                                 pauseFrames >= framesOf(RecognizerTiming::kCutPauseSeconds);
        const bool tooLong = spoken >= samplesOf(RecognizerTiming::kHardUtteranceSeconds);
        // Only a stall is a pause: a cut at the limits decodes its last words again.
        if (stalled) {
            cut = Cut::AtPause;
        } else if (longAtPause || tooLong) {
            cut = Cut::InSpeech;
        }
    }
    // The restart clears wasInSpeech_, so the next line must come after it: following a cut in
    // running speech the flag stays true, and the end of that speech is still noticed as a pause.
    if (cut != Cut::None) begin(streamSamples);
    wasInSpeech_ = inSpeech;
    return cut;
}

std::optional<UtteranceSegmentation::Replay> UtteranceSegmentation::replayAfterCut(
    const std::vector<DecodedWord>& words, int cutFrame, std::int64_t historyStart) {
    if (words.empty()) return std::nullopt;
    // At 100 frames a second, a cut at frame 2000 gives 1950: of two words ending at 1900 and 1970
    // the first is kept, and the replay starts at 1901.
    const int settledEnd = cutFrame - framesOf(RecognizerTiming::kSettledBeforeCutSeconds);
    std::size_t kept = 0;
    while (kept < words.size() && words[kept].endFrame <= settledEnd) ++kept;
    if (kept == words.size()) return std::nullopt;
    // With no word kept, the replay starts at the first word and leaves out the audio before it.
    const int from = kept > 0 ? words[kept - 1].endFrame + 1 : words.front().startFrame;
    if (static_cast<std::int64_t>(from) * kSamplesPerFrame < historyStart) return std::nullopt;
    return Replay{kept, from};
}

bool UtteranceSegmentation::heardNoSpeech(std::int64_t samplesHeard, bool heardWords) {
    return !heardWords && samplesHeard >= samplesOf(RecognizerTiming::kNoSpeechSeconds);
}

}  // namespace brisvale::consumers::pocketsphinx
