// A recogniser that reports how far it has decoded: the lane's delays run on
// that audio time line, so a recogniser that falls behind real time still gets
// its text delivered, committed and rotated where it would have on time.
#include "LaneFixture.h"

#include "media/PcmBuffer.h"

namespace brisvale::testing {
namespace {

class LaneTimeLineTest : public LaneTest {
protected:
    // Real time passes while capture delivers audio, 0.1 s at a time.
    void capture(double seconds) {
        for (double at = 0; at < seconds - 1e-9; at += 0.1) {
            auto buffer = media::PcmBuffer::make(*media::AudioFormat::standard(16000, 1), 1600);
            buffer->setFrameLength(1600);
            lane->append(std::shared_ptr<const media::PcmBuffer>(std::move(buffer)));
            advance(0.1);
        }
    }
    // A result of the current task, decoded up to `decoded` seconds of its audio;
    // capture goes on while it travels.
    void report(const std::string& text, const std::vector<double>& starts, double decoded) {
        auto result = makeResult(text, starts);
        result.decodedSeconds = decoded;
        currentTask().deliver(result);
        capture(kDelay);
    }
};

TEST_F(LaneTimeLineTest, LateRecogniserCommitsWhenTwoSecondsOfDecodedAudioAreStable) {
    startLane();
    events();
    report("hello world", {0.2, 0.6}, 1.0);
    // Ten seconds of real time with audio flowing, but the recogniser has decoded
    // only 1.9 s after the change: the text is not stable yet.
    for (double decoded = 1.1; decoded < 2.95; decoded += 0.1) {
        report("hello world", {0.2, 0.6}, decoded);
        capture(0.1);
    }
    EXPECT_EQ(events(), Events{"partial hello world"});
    report("hello world", {0.2, 0.6}, 3.0);
    EXPECT_EQ(events(), Events{"final hello world"});
    EXPECT_EQ(recognizer->tasks().size(), 1u);

    // Later words of the same request still come, late and in order.
    report("hello world and more", {0.2, 0.6, 3.4, 3.8}, 4.0);
    EXPECT_EQ(events(), Events{"partial and more"});
}

TEST_F(LaneTimeLineTest, LateRecogniserRotatesAfterFortyFiveSecondsOfDecodedAudio) {
    startLane();
    events();
    report("", {}, 0.1);  // the recogniser's first word on the request: nothing heard yet
    // Sixty seconds of real time, forty of decoded audio: no rotation yet, and
    // the text decoded meanwhile keeps coming.
    std::string text = "one two";
    std::vector<double> starts{0.3, 0.6};
    for (double decoded = 1; decoded <= 40; decoded += 1) {
        if (static_cast<int>(decoded) % 10 == 0 && decoded < 40) {
            text += " more";
            starts.push_back(decoded - 0.5);
        }
        report(text, starts, decoded);
        capture(1.5 - kDelay);
    }
    auto seen = events();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "started rotation"), 0) << ::testing::PrintToString(seen);
    EXPECT_GE(seen.size(), 4u);  // partial and final text as it was decoded
    EXPECT_EQ(recognizer->tasks().size(), 1u);

    // Nothing pending when the decoder reaches 45 s: the rotation happens then.
    report(text, starts, 45.0);
    EXPECT_TRUE(events().empty());
    report(text, starts, 45.1);
    EXPECT_EQ(events(), Events{"started rotation"});
    EXPECT_EQ(recognizer->tasks().size(), 2u);
}

TEST_F(LaneTimeLineTest, LateRecogniserForcesTheWaitingRotationTenDecodedSecondsLater) {
    startLane();
    events();
    report("", {}, 0.0);
    std::string text = "talk";
    std::vector<double> starts{0.1};
    // Speech that changes every decoded second never rests for a commit; the
    // recogniser runs at a third of real time.
    for (int second = 1; second <= 54; ++second) {
        text += " on";
        starts.push_back(second);
        report(text, starts, second + 0.5);
        capture(3.0 - kDelay);
    }
    auto seen = events();
    EXPECT_EQ(seen.size(), 54u);  // one partial per decoded second
    EXPECT_EQ(seen.back().rfind("partial", 0), 0u);
    // The rotation came due at 45.5 s of decoded audio.
    report(text, starts, 55.4);
    EXPECT_TRUE(events().empty());
    report(text, starts, 55.5);
    EXPECT_EQ(events(), (Events{"final " + text, "started rotation"}));
}

TEST_F(LaneTimeLineTest, AudioCarriedFromTheRequestBeforeDoesNotCountTowardTheRotation) {
    startLane();
    events();
    // The first result of the request stands 50 s into its time line: audio of
    // the request before that its recogniser decodes now, without a word.
    report("", {}, 50.0);
    report("", {}, 60.0);
    EXPECT_TRUE(events().empty());
    report("", {}, 95.0);
    EXPECT_EQ(events(), Events{"started rotation"});
}

TEST_F(LaneTimeLineTest, WithoutAudioComingTheClockDecides) {
    startLane();
    events();
    auto result = makeResult("hello world", {0.2, 0.6});
    result.decodedSeconds = 1.0;
    currentTask().deliver(result);
    advance(kDelay);
    EXPECT_EQ(events(), Events{"partial hello world"});
    advance(2.0);  // no audio: the decoded time line stands still
    EXPECT_EQ(events(), Events{"final hello world"});
    advance(45.0 - 2.0 - kDelay);
    EXPECT_EQ(events(), Events{"started rotation"});
}

}  // namespace
}  // namespace brisvale::testing
