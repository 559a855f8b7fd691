// The scripted engine of the fake speech service, which the lane tests rely on.
#include "runtime/VirtualScheduler.h"
#include "support/FakeSpeechService.h"

#include <gtest/gtest.h>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

// Plays a script to requests on the virtual clock and records each callback in calls. Results and
// errors of all tasks share that one list, so its order is the order of arrival across overlapping
// requests.
class FakeSpeechEngineTest : public ::testing::Test {
protected:
    struct Call {
        std::string text;
        std::vector<double> starts;
        bool isFinal = false;
        // Zero stands for a callback without an error.
        std::int64_t errorCode = 0;
    };

    std::shared_ptr<FakeRecognitionTask> begin() {
        auto request = recognizer->makeRequest({});
        // The result and the error are pointers that may be null, so each is tested before it is
        // read.
        auto task = recognizer->startTask(request, [this](const consumers::RecognitionResult* result,
                                                          const consumers::RecognitionError* error) {
            Call call;
            if (result) {
                call.text = result->text;
                for (const auto& segment : result->segments) call.starts.push_back(segment.timestamp);
                call.isFinal = result->isFinal;
            }
            if (error) call.errorCode = error->code;
            calls.push_back(call);
        });
        // The cast gives the tests the fake's own members, such as request() and deliveries().
        return std::dynamic_pointer_cast<FakeRecognitionTask>(task);
    }

    // Appends seconds of audio in 100 ms buffers, letting the clock run with it.
    void feed(const std::shared_ptr<FakeRecognitionTask>& task, double seconds) {
        // 1600 frames at 16000 Hz last 100 ms, which matches the clock step below.
        auto buffer = media::PcmBuffer::make(*media::AudioFormat::standard(16000, 1), 1600);
        buffer->setFrameLength(1600);
        // Adding 0.5 rounds to the nearest count before the cast truncates: 2.0 seconds give 20
        // buffers.
        for (int i = 0; i < static_cast<int>(seconds * 10 + 0.5); ++i) {
            task->request()->append(buffer);
            scheduler.advance(100ms);
        }
    }

    // Declared first because the service refers to it and members are built in this order.
    runtime::VirtualScheduler scheduler;
    FakeSpeechService service{scheduler};
    std::shared_ptr<FakeRecognizer> recognizer = service.addRecognizer("en-US");
    std::vector<Call> calls;
};

TEST_F(FakeSpeechEngineTest, RequestsHearWholeWordsTimedFromTheirOwnFirstAudio) {
    SpeechScript script;
    script.utterances.push_back({{{"one", 0.25, 0.55}, {"two", 0.6, 0.9}, {"three", 1.95, 2.3}}, true, false});
    script.utterances.push_back({{{"four", 2.5, 2.8}, {"five", 2.85, 3.2}}, false, true});
    recognizer->playScript(script);

    auto first = begin();
    feed(first, 2.0);  // "three" starts here and ends in the next request
    EXPECT_EQ(calls.size(), 2u);
    // The second request starts before the first is cancelled, so the two overlap and "three",
    // spoken from 1.95 to 2.3, is whole in neither.
    auto second = begin();
    first->cancel();
    feed(second, 2.0);

    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0].text, "one");
    EXPECT_EQ(calls[1].text, "one two");
    // The first request began with the script, so its times equal the scripted ones.
    EXPECT_EQ(calls[1].starts, (std::vector<double>{0.25, 0.6}));
    EXPECT_EQ(calls[2].errorCode, 216);  // the cancelled task's late error
    // "three" was lost between the requests; the untimed utterance reports zeros.
    EXPECT_EQ(calls[3].text, "four");
    EXPECT_EQ(calls[3].starts, (std::vector<double>{0.0}));
    EXPECT_EQ(calls[4].text, "four five");
    EXPECT_TRUE(calls[4].isFinal);
    EXPECT_EQ(second->deliveries().size(), 2u);
    EXPECT_FALSE(second->deliveries().back().afterCancel);
    EXPECT_TRUE(first->deliveries().back().afterCancel);
}

TEST_F(FakeSpeechEngineTest, SilenceEndsARequestWithNoSpeech) {
    SpeechScript script;
    // Shorter than the 2.0 s before "late" begins, so the request ends first. Feeding 3.0 s then
    // runs past the word.
    script.noSpeechTimeout = 1.5;
    script.utterances.push_back({{{"late", 2.0, 2.4}}, true, false});
    recognizer->playScript(script);
    auto task = begin();
    feed(task, 3.0);
    ASSERT_EQ(calls.size(), 1u);  // nothing heard after the error
    EXPECT_EQ(calls[0].errorCode, consumers::kNoSpeechErrorCode);
}

}  // namespace
}  // namespace brisvale::testing
