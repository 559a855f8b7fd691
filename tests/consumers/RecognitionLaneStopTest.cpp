// A stop with a recogniser that finishes ended audio: the lane waits for its
// last result, so that everything captured before the stop becomes final text,
// within a limit.
#include "LaneFixture.h"

#include <future>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using consumers::RecognitionError;
using consumers::RecognitionLane;

class LaneStopTest : public LaneTest {
protected:
    void SetUp() override { service.setFinishesAfterEndAudio(true); }

    // Starts the stop on another thread and returns once the lane has ended
    // the request's audio and waits for the last result.
    std::future<void> beginStop() {
        auto stopped = std::async(std::launch::async, [this] { stopLane(); });
        const auto request = recognizer->requests().back();
        for (const auto until = std::chrono::steady_clock::now() + 10s;
             request->endAudioCalls() == 0 && std::chrono::steady_clock::now() < until;) {
            std::this_thread::yield();
        }
        EXPECT_EQ(request->endAudioCalls(), 1);
        return stopped;
    }
};

TEST_F(LaneStopTest, StopWaitsForTheLastResultAndGivesAllOfItAsFinalText) {
    startLane();
    say("hello world", {0.1, 0.5});
    events();
    auto stopped = beginStop();
    EXPECT_FALSE(currentTask().isCancelled());
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);

    // Late partial text changes nothing on the wire; the final result ends the wait.
    say("hello world and", {0.1, 0.5, 0.9});
    currentTask().deliver(makeResult("hello world and the rest", {0.1, 0.5, 0.9, 1.2, 1.4}, true));
    advance(kDelay);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), Events{"final hello world and the rest"});
    advance(60.0);  // no restart after that final result, no timer of the lane
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(recognizer->tasks().size(), 1u);
    EXPECT_TRUE(failures.empty());
}

// A stop from another thread while the lane starts its next task (after a
// final result) waits for that task and takes its last words too.
TEST_F(LaneStopTest, AStopWhileTheNextTaskStartsDrainsThatTask) {
    startLane();
    events();
    std::future<void> stopped;
    bool endedWhileStarting = false;
    recognizer->whileNextTaskStarts([&] {
        stopped = std::async(std::launch::async, [this] { stopLane(); });
        // A stop that does not wait for the task ends at once.
        endedWhileStarting = stopped.wait_for(200ms) == std::future_status::ready;
    });
    say("hello world", {0.1, 0.5}, true);
    ASSERT_TRUE(stopped.valid()) << "no next task was started";
    EXPECT_FALSE(endedWhileStarting) << "the stop did not wait for the task being started";
    const auto request = recognizer->requests().back();
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         request->endAudioCalls() == 0 && std::chrono::steady_clock::now() < until;) {
        std::this_thread::yield();
    }
    currentTask().deliver(makeResult("and the rest", {0.1, 0.3}, true));
    advance(kDelay);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), (Events{"final hello world", "started finished", "final and the rest"}));
    EXPECT_TRUE(failures.empty());
}

TEST_F(LaneStopTest, ARecogniserThatNeverFinishesIsCancelledAfterTheLimit) {
    startLane();
    say("hello world", {0.1, 0.5});
    events();
    auto stopped = beginStop();
    advance(runtime::seconds(RecognitionLane::kStopDrainLimit) - 0.1);
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
    advance(0.2);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), Events{"final hello world"});
    EXPECT_TRUE(currentTask().isCancelled());
    // What it had not decoded is lost: that is said, not left unnoticed.
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0],
              "Microphone transcription ended with audio not transcribed: the recognizer was still behind when the "
              "15 s allowed for a stop ran out.");
}

// A recogniser reports no speech after long quiet and goes on decoding: the
// speech after the quiet still comes with its final result.
TEST_F(LaneStopTest, ANoSpeechReportDoesNotEndTheWait) {
    startLane();
    events();
    auto stopped = beginStop();
    currentTask().fail(FakeSpeechService::noSpeechError());
    advance(kDelay);
    EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout);
    currentTask().deliver(makeResult("hello after the quiet", {30.1, 30.4, 30.6, 30.8}, true));
    advance(kDelay);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), Events{"final hello after the quiet"});
    EXPECT_TRUE(failures.empty());
}

const RecognitionError kDecoderFailure{"brisvale.test", 7, "The speech recognizer could not go on."};
const char* const kDecoderFailureMessage =
    "Microphone transcription failed (brisvale.test 7): The speech recognizer could not go on.";

// A failure while the stop waits ends the wait with the pending text, and is reported.
TEST_F(LaneStopTest, AFailureEndsTheWaitWithThePendingTextAndIsReported) {
    startLane();
    say("hello world", {0.1, 0.5});
    events();
    auto stopped = beginStop();
    currentTask().fail(kDecoderFailure);
    advance(kDelay);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), Events{"final hello world"});
    EXPECT_EQ(failures, std::vector<std::string>{kDecoderFailureMessage});
}

// A task that failed finishes nothing more: a stop gives its pending text at
// once, without waiting for the limit.
TEST_F(LaneStopTest, AStopAfterAFailureDoesNotWaitForTheFailedTask) {
    startLane();
    say("hello world", {0.1, 0.5});
    events();
    currentTask().fail(kDecoderFailure);
    advance(kDelay);
    EXPECT_EQ(failures, std::vector<std::string>{kDecoderFailureMessage});
    auto stopped = std::async(std::launch::async, [this] { stopLane(); });
    const bool stoppedAtOnce = stopped.wait_for(10s) == std::future_status::ready;
    if (!stoppedAtOnce) advance(runtime::seconds(RecognitionLane::kStopDrainLimit) + 1);  // ends a stop that waits
    EXPECT_TRUE(stoppedAtOnce);
    stopped.wait();
    EXPECT_EQ(events(), Events{"final hello world"});
}

}  // namespace
}  // namespace brisvale::testing
