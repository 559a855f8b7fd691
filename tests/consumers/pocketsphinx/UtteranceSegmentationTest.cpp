// The segmentation policy on its own, driven as the recognizer drives it: one
// check per 100 ms of stream, with made-up words instead of decoding.
#include "consumers/pocketsphinx/RecognizerTiming.h"
#include "consumers/pocketsphinx/UtteranceSegmentation.h"

#include <gtest/gtest.h>

namespace brisvale::consumers::pocketsphinx {
namespace {

using Cut = UtteranceSegmentation::Cut;

constexpr std::int64_t kCheckSamples = Decoder::kSampleRate / 10;
constexpr int kCheckFrames = Decoder::kFramesPerSecond / 10;

// The stream at one check: a word that ends `pauseFrames` before it, after a
// first word at frame 0.
std::vector<DecodedWord> wordsEndingBefore(int frame, int pauseFrames) {
    return {{"first", 0, 20}, {"last", frame - pauseFrames - 20, frame - pauseFrames}};
}

// Checks every 100 ms with speech going on and words that change each time,
// each check's last word ending pauseFrames before it; the seconds of stream
// at the first cut, or none within a minute.
std::optional<std::pair<double, Cut>> firstCutInRunningSpeech(int pauseFrames) {
    UtteranceSegmentation segmentation;
    segmentation.begin(0);
    for (std::int64_t check = 1; check <= 600; ++check) {
        const int frame = static_cast<int>(check) * kCheckFrames;
        const auto cut = segmentation.check(true, wordsEndingBefore(frame, pauseFrames), true, check * kCheckSamples);
        if (cut != Cut::None) return std::pair{static_cast<double>(check) / 10, cut};
    }
    return std::nullopt;
}

TEST(UtteranceSegmentation, CutsRunningSpeechAtTheFirstShortPauseAfterTwentySecondsAndAtThirtyAtTheLatest) {
    const auto atPause = firstCutInRunningSpeech(Decoder::kFramesPerSecond / 10);
    ASSERT_TRUE(atPause);
    EXPECT_DOUBLE_EQ(atPause->first, RecognizerTiming::kMaxUtteranceSeconds);
    EXPECT_EQ(atPause->second, Cut::InSpeech);

    const auto withoutPause = firstCutInRunningSpeech(0);
    ASSERT_TRUE(withoutPause);
    EXPECT_DOUBLE_EQ(withoutPause->first, RecognizerTiming::kHardUtteranceSeconds);
    EXPECT_EQ(withoutPause->second, Cut::InSpeech);
}

TEST(UtteranceSegmentation, EndsAnUtteranceWithWordsAtAHeardPauseOrAStallNeverOneOfNoiseAlone) {
    UtteranceSegmentation segmentation;
    segmentation.begin(0);
    // Noise: the decoder hears speech that ends, without a word.
    EXPECT_EQ(segmentation.check(true, {}, false, kCheckSamples), Cut::None);
    EXPECT_EQ(segmentation.check(false, {}, false, 2 * kCheckSamples), Cut::None);

    const std::vector<DecodedWord> words{{"hello", 20, 50}};
    EXPECT_EQ(segmentation.check(true, words, true, 3 * kCheckSamples), Cut::None);
    EXPECT_EQ(segmentation.check(false, words, false, 4 * kCheckSamples), Cut::AtPause);

    // Words that no longer change while the decoder still hears speech: a stall.
    segmentation.check(true, words, true, 5 * kCheckSamples);
    const auto stable = static_cast<std::int64_t>(RecognizerTiming::kStableUtteranceSeconds * Decoder::kSampleRate);
    std::int64_t at = 5 * kCheckSamples;
    Cut cut = Cut::None;
    while (cut == Cut::None && at < 5 * kCheckSamples + 10 * stable) {
        at += kCheckSamples;
        cut = segmentation.check(true, words, false, at);
    }
    EXPECT_EQ(cut, Cut::AtPause);
    EXPECT_EQ(at - 5 * kCheckSamples, stable);
}

TEST(UtteranceSegmentation, AtACutInSpeechTheWordsEndingLessThanHalfASecondBeforeItAreDecodedAgain) {
    const int cut = 3000;
    const int settled = cut - static_cast<int>(RecognizerTiming::kSettledBeforeCutSeconds * Decoder::kFramesPerSecond);
    const std::vector<DecodedWord> words{{"one", 2800, settled - 10}, {"two", settled - 9, settled}, {"three", settled + 1, 2990}};
    const std::int64_t samplesPerFrame = Decoder::kSampleRate / Decoder::kFramesPerSecond;

    const auto replay = UtteranceSegmentation::replayAfterCut(words, cut, 2700 * samplesPerFrame);
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->keptWords, 2u);
    EXPECT_EQ(replay->fromFrame, settled + 1);

    // The audio from there on is no longer held: every word stands.
    EXPECT_FALSE(UtteranceSegmentation::replayAfterCut(words, cut, (settled + 2) * samplesPerFrame));
    // Every word ended early enough.
    EXPECT_FALSE(UtteranceSegmentation::replayAfterCut({words[0], words[1]}, cut, 0));
    EXPECT_FALSE(UtteranceSegmentation::replayAfterCut({}, cut, 0));
    // No word ended early enough: all of them from the first one's start.
    const auto all = UtteranceSegmentation::replayAfterCut({words[2]}, cut, 0);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->keptWords, 0u);
    EXPECT_EQ(all->fromFrame, settled + 1);
}

TEST(UtteranceSegmentation, ATaskHasHeardNoSpeechAfterThirtySecondsWithoutAWord) {
    const auto limit = static_cast<std::int64_t>(RecognizerTiming::kNoSpeechSeconds * Decoder::kSampleRate);
    EXPECT_FALSE(UtteranceSegmentation::heardNoSpeech(limit - 1, false));
    EXPECT_TRUE(UtteranceSegmentation::heardNoSpeech(limit, false));
    EXPECT_FALSE(UtteranceSegmentation::heardNoSpeech(10 * limit, true));
}

}  // namespace
}  // namespace brisvale::consumers::pocketsphinx
