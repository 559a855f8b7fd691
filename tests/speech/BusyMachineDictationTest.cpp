// Dictation on a busy machine: the helper is let run only a tenth of the time
// (stopped and continued by signals, all its threads together, while its
// audio waits in the server), so that its recogniser falls far behind real
// time. Its text keeps coming, and once it has caught up it is the text of a
// helper that heard the same audio unhindered.
#include "support/AudioServer.h"
#include "support/ContinuousSpeech.h"
#include "support/Process.h"
#include "support/ProcessMemory.h"
#include "support/Throttle.h"
#include "support/SpeechFixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A helper's events as the host reads them, with the time each arrived.
struct Reader {
    explicit Reader(std::unique_ptr<Process> helper) : process(std::move(helper)) {}
    std::unique_ptr<Process> process;
    std::vector<json> events;
    std::vector<Clock::time_point> arrivals;

    void poll() {
        while (auto line = process->readLine(5ms)) {
            events.push_back(json::parse(*line));
            arrivals.push_back(Clock::now());
        }
    }
    std::string finalText() const {
        std::string text;
        for (const auto& event : events) {
            if (event.value("type", "") != "transcript" || !event.value("final", false)) continue;
            text += (text.empty() ? "" : " ") + event.value("text", "");
        }
        return text;
    }
    std::vector<Clock::time_point> transcriptTimes() const {
        std::vector<Clock::time_point> times;
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (events[i].value("type", "") == "transcript") times.push_back(arrivals[i]);
        }
        return times;
    }
    std::size_t rotations() const {
        return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const json& event) {
            return event.value("type", "") == "recognizer-started" && event.value("reason", "") == "rotation";
        }));
    }
    // The last transcript event is final and no text is pending.
    bool settled() const {
        for (auto event = events.rbegin(); event != events.rend(); ++event) {
            if (event->value("type", "") == "transcript") return event->value("final", false);
        }
        return false;
    }
};

std::unique_ptr<Process> startDictation(const AudioServer& server) {
    auto helper = std::make_unique<Process>(std::vector<std::string>{BRISVALE_AUDIO_BINARY, "--source", "me"},
                                            Process::Options{server.environment(), false});
    EXPECT_TRUE(helper->waitForEvent("ready", 30s));
    for (;;) {
        const auto source = helper->waitForEvent("source", 5s);
        EXPECT_TRUE(source);
        if (!source || source->value("ready", false)) break;
    }
    return helper;
}

TEST(BusyMachineDictation, TextKeepsComingWhileBehindAndCatchesUpToTheUnhinderedText) {
    const ContinuousTrack track = continuousTrack(55.0);
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    TemporaryFolder folder;
    const auto wav = (folder.path() / "story.wav").string();
    writeWav16(wav, joined({track.audio, quietNoise(1.0)}));

    // Two helpers hear the same microphone: one runs freely, one a tenth of the time.
    Reader free(startDictation(server));
    Reader busy(startDictation(server));
    const auto playbackStart = Clock::now();
    const double freeCpuAtStart = cpuSeconds(free.process->pid());
    auto player = server.startPlaying(wav, "micfeed");
    {
        constexpr double kShare = 0.1;
        Throttle throttle(busy.process->pid(), kShare);  // 90 ms stopped, 10 ms running
        while (!player->wait(0ms)) {
            free.poll();
            busy.poll();
        }
        ASSERT_EQ(player->wait(), 0) << player->readStderr();
        const auto playbackEnd = Clock::now();

        // Still behind at the end of the story (it has not reached its first
        // rotation on the audio's time line), yet its text came all along. The
        // longest gaps are the final passes over a long utterance, about a
        // second of work that takes ten at this pace.
        const auto times = busy.transcriptTimes();
        ASSERT_FALSE(times.empty());
        // Bounds well below the fault they guard against (a helper silent for
        // minutes), with room for a machine that is busy besides the throttle.
        EXPECT_LT(times.front() - playbackStart, 30s);
        auto previous = times.front();
        auto longestGap = Clock::duration::zero();
        for (const auto time : times) {
            longestGap = std::max(longestGap, time - previous);
            previous = time;
        }
        longestGap = std::max(longestGap, playbackEnd - times.back());
        std::cout << "busy helper: " << times.size() << " transcript events while playing, longest gap "
                  << std::chrono::duration<double>(longestGap).count() << " s\n";
        EXPECT_LT(longestGap, 40s);
        // The throttle holds the busy helper back: where the free one reached its
        // rotation (a machine busy with other work may keep both from it), the
        // busy one has not. A machine whose decoder needs less than a tenth of
        // a core (while the throttled helper runs, its threads spread over
        // cores) lets it keep up instead; that is only known to hold it back
        // when the free helper needed half as much again as the share.
        const double freeShare = (cpuSeconds(free.process->pid()) - freeCpuAtStart) /
                                 std::chrono::duration<double>(playbackEnd - playbackStart).count();
        std::cout << "free helper: " << freeShare << " CPU s per second of playback\n";
        if (free.rotations() > 0 && freeShare > 1.5 * kShare) {
            EXPECT_LT(busy.rotations(), free.rotations()) << "the busy helper was not behind";
        }
    }

    // Let go, it catches up: wait until both have settled their text after the
    // rotation. A machine busy with other work may keep both far behind, so the
    // wait ends only when neither has delivered text for a minute.
    const auto cap = Clock::now() + 8min;
    auto deadline = Clock::now() + 60s;
    std::size_t delivered = free.transcriptTimes().size() + busy.transcriptTimes().size();
    while (Clock::now() < std::min(deadline, cap) &&
           !(free.settled() && busy.settled() && busy.rotations() >= 1 &&
             normalizedWords(busy.finalText()).size() >= normalizedWords(free.finalText()).size())) {
        free.poll();
        busy.poll();
        const std::size_t now = free.transcriptTimes().size() + busy.transcriptTimes().size();
        if (now != delivered) {
            delivered = now;
            deadline = Clock::now() + 60s;
        }
    }
    EXPECT_GE(free.rotations(), 1u);
    EXPECT_GE(busy.rotations(), 1u);
    const std::string freeText = free.finalText();
    const std::string busyText = busy.finalText();
    EXPECT_LE(wordErrorRate(track.script, freeText), 0.25) << freeText;
    std::cout << "[measured] the busy helper's final text against the free one's: word error rate "
              << wordErrorRate(freeText, busyText) << "\n";
    EXPECT_LE(wordErrorRate(freeText, busyText), 0.05) << "free: " << freeText << "\nbusy: " << busyText;

    for (Reader* reader : {&free, &busy}) {
        reader->process->write("stop\n");
        EXPECT_EQ(reader->process->wait(30s), 0);
        EXPECT_EQ(reader->process->readStderr(), "");
    }
}

// The helper freezes (all its threads) for 4 s from early in a sentence; the
// host asks it to stop 0.2 s after the sentence ends and the helper has
// captured it (audio that the server still holds when a stop is read is not
// captured). Its recogniser is seconds behind: the stop decodes everything
// captured before it, and it comes as final text before "stopped".
TEST(BusyMachineDictation, AStopAfterAFreezeGivesTheWholeSentence) {
    constexpr const char* kSentence = "The quarterly numbers look better than we expected in March and April.";
    AudioServer server;
    ASSERT_TRUE(server.ready()) << server.failure();
    TemporaryFolder folder;
    const auto wav = (folder.path() / "sentence.wav").string();
    const Samples speech = synthesize(kSentence);
    writeWav16(wav, joined({quietNoise(0.3), speech}));
    const auto speechSeconds = std::chrono::duration<double>(0.3 + static_cast<double>(speech.size()) / kSpeechRate);

    Reader helper(startDictation(server));
    const auto start = Clock::now();
    auto player = server.startPlaying(wav, "micfeed");
    const auto freezeAt = start + 500ms;
    while (Clock::now() < freezeAt) helper.poll();
    ::kill(helper.process->pid(), SIGSTOP);
    const auto thawAt = Clock::now() + 4s;
    // The host's timing, not a wait for the helper.
    while (Clock::now() < thawAt) std::this_thread::sleep_for(5ms);
    ::kill(helper.process->pid(), SIGCONT);
    const std::size_t thawed = helper.events.size();
    ASSERT_TRUE(player->wait(30s));
    const auto sentenceEnd = std::max(Clock::now(), start + std::chrono::duration_cast<Clock::duration>(speechSeconds));
    // On a busy machine the thawed helper may take a while to fetch the audio the
    // server kept for it; its meter shows when it has: speech, then two quiet
    // readings (a quarter second) after the sentence.
    bool heardSpeech = false;
    int quietReadings = 0;
    for (std::size_t next = thawed; quietReadings < 2;) {
        ASSERT_LT(Clock::now(), sentenceEnd + 60s) << "the helper never captured the end of the sentence";
        helper.poll();
        for (; next < helper.events.size() && quietReadings < 2; ++next) {
            const auto& event = helper.events[next];
            if (event.value("type", "") != "source") continue;
            if (event.value("level", 0.0) > 0.01) {
                heardSpeech = true;
                quietReadings = 0;
            } else if (heardSpeech) {
                ++quietReadings;
            }
        }
    }
    const auto captured = std::max(Clock::now(), sentenceEnd);
    while (Clock::now() < captured + 200ms) helper.poll();
    helper.process->write("stop\n");

    for (const auto until = Clock::now() + 30s;
         Clock::now() < until && (helper.events.empty() || helper.events.back().value("type", "") != "stopped");) {
        helper.poll();
    }
    ASSERT_FALSE(helper.events.empty());
    EXPECT_EQ(helper.events.back(), (json{{"type", "stopped"}}));
    EXPECT_EQ(helper.process->wait(30s), 0);
    const std::string text = helper.finalText();
    std::cout << "final text: " << text << "\n";
    EXPECT_LE(wordErrorRate(kSentence, text), 0.1) << text;
    EXPECT_GE(normalizedWords(text).size(), normalizedWords(kSentence).size() - 1) << text;
}

}  // namespace
}  // namespace brisvale::testing
