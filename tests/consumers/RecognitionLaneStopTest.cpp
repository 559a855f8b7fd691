// A stop with a recogniser that finishes ended audio: the lane waits for its
// last result, so that everything captured before the stop becomes final text,
// within a limit.
#include "LaneFixture.h"

#include <future>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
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
}

TEST_F(LaneStopTest, AnErrorEndsTheWaitWithThePendingText) {
    startLane();
    say("hello world", {0.1, 0.5});
    events();
    auto stopped = beginStop();
    currentTask().fail(FakeSpeechService::noSpeechError());
    advance(kDelay);
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(events(), Events{"final hello world"});
    EXPECT_TRUE(failures.empty());
}

}  // namespace
}  // namespace brisvale::testing
