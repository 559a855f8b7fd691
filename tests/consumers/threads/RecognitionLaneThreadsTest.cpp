// Two recognition lanes on the real event loop: buffers come from capture
// threads, results from the speech service's delivery thread, and the lanes'
// timers fire on the main queue, all at once. Meant to be run under TSan.
#include "consumers/RecognitionLane.h"
#include "runtime/EventLoop.h"
#include "support/EventRecorder.h"
#include "support/FakeSpeechService.h"
#include "support/RunAwaitable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

// Continuous speech from `from` on: numbered words, every second utterance ending
// in a final result.
SpeechScript speech(double from, double until, const std::string& prefix) {
    SpeechScript script;
    script.noSpeechTimeout = 1.0;
    int word = 0;
    for (int utterance = 0; from < until; ++utterance) {
        ScriptedUtterance spoken;
        spoken.endsWithFinalResult = utterance % 2 == 1;
        for (int i = 0; i < 3; ++i, ++word) {
            spoken.words.push_back({prefix + std::to_string(word), from, from + 0.3});
            from += 0.35;
        }
        script.utterances.push_back(std::move(spoken));
        from += 0.5;
    }
    return script;
}

int indexOf(const std::string& word) { return std::stoi(word.substr(1)); }

TEST(RecognitionLaneThreadsTest, ResultsBuffersAndTimersOnTheirOwnThreads) {
    runtime::EventLoop loop;
    std::thread mainThread([&] { loop.runMainQueue(); });
    FakeSpeechService service(loop, 5ms);
    service.addRecognizer("en-US")->playScript(speech(0.0, 600.0, "m"));
    // The other source starts in silence: "no speech", then a restart a second later.
    service.addRecognizer("en-GB")->playScript(speech(1.5, 600.0, "t"));
    EventRecorder recorder;

    std::atomic<int> failures = 0;
    auto me = std::make_shared<consumers::RecognitionLane>(service, loop, "en-US", "me", std::vector<std::string>{},
                                                           [&](const std::string&) { ++failures; });
    auto them = std::make_shared<consumers::RecognitionLane>(service, loop, "en-GB", "them",
                                                             std::vector<std::string>{},
                                                             [&](const std::string&) { ++failures; });
    runAwaitable(me->start());
    runAwaitable(them->start());

    // 100 ms of audio every 10 ms: speech at ten times its pace.
    std::atomic<bool> feeding = true;
    auto feed = [&feeding](std::shared_ptr<consumers::RecognitionLane> lane) {
        auto buffer = media::PcmBuffer::make(*media::AudioFormat::standard(16000, 1), 1600);
        buffer->setFrameLength(1600);
        while (feeding) {
            lane->append(buffer);
            std::this_thread::sleep_for(10ms);
        }
    };
    std::thread meCapture(feed, me);
    std::thread themCapture(feed, them);

    auto count = [&recorder](const std::string& speaker, const std::string& reason) {
        int found = 0;
        for (const auto& event : recorder.eventsOfType("recognizer-started")) {
            found += event.value("speaker", "") == speaker && event.value("reason", "") == reason;
        }
        return found;
    };
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while ((count("them", "no-speech") < 1 || count("me", "finished") < 2) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
    }

    // Stop while audio and results keep coming; then nothing more from either lane.
    runAwaitable(me->stop());
    runAwaitable(them->stop());
    const auto eventsAtStop = recorder.events().size();
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(recorder.events().size(), eventsAtStop);

    feeding = false;
    meCapture.join();
    themCapture.join();
    loop.stopMainQueue();
    mainThread.join();

    EXPECT_GE(count("them", "no-speech"), 1);
    EXPECT_GE(count("me", "finished"), 2);
    EXPECT_EQ(failures, 0);

    // Each speaker's final words come once each, in the order spoken.
    std::map<std::string, int> lastFinalWord = {{"me", -1}, {"them", -1}};
    std::map<std::string, bool> startedFirst;
    for (const auto& event : recorder.events()) {
        const std::string speaker = event.value("speaker", "");
        ASSERT_TRUE(lastFinalWord.count(speaker)) << event.dump();
        if (!startedFirst.count(speaker)) {
            startedFirst[speaker] = event.value("reason", "") == "startup";
            EXPECT_TRUE(startedFirst[speaker]) << event.dump();
        }
        if (event.value("type", "") != "transcript" || !event.value("final", false)) continue;
        std::istringstream words(event.value("text", ""));
        for (std::string word; words >> word;) {
            ASSERT_EQ(word[0], speaker == "me" ? 'm' : 't') << event.dump();
            EXPECT_GT(indexOf(word), lastFinalWord[speaker]) << event.dump();
            lastFinalWord[speaker] = indexOf(word);
        }
    }
    EXPECT_GT(lastFinalWord["me"], 0);
}

}  // namespace
}  // namespace brisvale::testing
