// A recognition lane on the virtual clock, with the fake speech service.
#pragma once

#include "consumers/RecognitionLane.h"
#include "runtime/VirtualScheduler.h"
#include "support/EventRecorder.h"
#include "support/FakeSpeechService.h"
#include "support/RunAwaitable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace brisvale::testing {

// Converts fractional seconds to the clock's duration type; what is finer than its tick is cut
// off.
inline runtime::Duration secondsOf(double seconds) {
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

// Tests start the lane, feed results through say() and compare events(). Nothing happens between
// these calls, because time moves only when a test advances the clock.
class LaneTest : public ::testing::Test {
protected:
    static constexpr double kDelay = 0.4;  // the fake's answer time

    std::shared_ptr<consumers::RecognitionLane> makeLane(const std::string& speaker = "me",
                                                         std::vector<std::string> phrases = {}) {
        // The failure callback writes to this fixture, so the lane must not outlive it.
        return std::make_shared<consumers::RecognitionLane>(
            service, scheduler, "en-US", speaker, std::move(phrases),
            [this](const std::string& message) { failures.push_back(message); });
    }

    void startLane() {
        // Keeps a lane that the test made beforehand, for example with another speaker.
        lane = lane ? lane : makeLane();
        runAwaitable(lane->start());
        // Runs the work that starting left on the scheduler, so a current task can be expected
        // afterwards.
        scheduler.runUntilIdle();
    }
    void stopLane() { runAwaitable(lane->stop()); }

    void advance(double seconds) { scheduler.advance(secondsOf(seconds)); }

    // Looked up at each call, so after a restart it means the new task. A task must have been
    // started.
    FakeRecognitionTask& currentTask() { return *recognizer->latestTask(); }

    // Delivers a result on the current task and lets it arrive.
    void say(const std::string& text, const std::vector<double>& starts = {}, bool isFinal = false) {
        currentTask().deliver(makeResult(text, starts, isFinal));
        // Without this wait the result would still be on its way when events() is read.
        advance(kDelay);
    }

    // Events since the last call, in a compact form: "started <reason>",
    // "partial <text>", "final <text>". Every event must carry the speaker.
    std::vector<std::string> events(const std::string& speaker = "me") {
        std::vector<std::string> described;
        for (const auto& event : recorder.take()) {
            EXPECT_EQ(event.value("speaker", ""), speaker) << event.dump();
            const std::string type = event.value("type", "");
            if (type == "recognizer-started") {
                described.push_back("started " + event.value("reason", ""));
            } else if (type == "transcript") {
                // Missing text gets a visible mark, so it differs from empty text.
                described.push_back((event.value("final", false) ? "final " : "partial ") +
                                    event.value("text", std::string("<missing>")));
            } else {
                // Kept in the list, so an unknown event makes the comparison fail.
                described.push_back("unexpected " + event.dump());
            }
        }
        return described;
    }

    runtime::VirtualScheduler scheduler;
    FakeSpeechService service{scheduler};
    std::shared_ptr<FakeRecognizer> recognizer = service.addRecognizer("en-US");
    EventRecorder recorder;
    std::vector<std::string> failures;
    // Declared last and so released first, while the service and scheduler it uses still exist.
    std::shared_ptr<consumers::RecognitionLane> lane;
};

using Events = std::vector<std::string>;

}  // namespace brisvale::testing
