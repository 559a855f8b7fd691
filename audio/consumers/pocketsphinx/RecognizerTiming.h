// Fixed values of the recognizer's behaviour.
#pragma once

namespace brisvale::consumers::pocketsphinx {

struct RecognizerTiming {
    static constexpr double kNoSpeechSeconds = 30.0;
    static constexpr double kStableUtteranceSeconds = 1.5;
    static constexpr double kMaxUtteranceSeconds = 20.0;
    static constexpr double kHardUtteranceSeconds = 30.0;
    static constexpr double kCutPauseSeconds = 0.1;
    // How much the decoder hears past a word's end before a partial result has it.
    static constexpr double kTailMarginSeconds = 0.1;
    // At a cut without a pause (the 20 s and 30 s limits), how long before the
    // cut a word must end to be kept as the decoder made it; the later words
    // are decoded again with the audio that follows the cut.
    static constexpr double kSettledBeforeCutSeconds = 0.5;
};

}  // namespace brisvale::consumers::pocketsphinx
