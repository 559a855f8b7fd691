/*
 * Runs a RecognitionLane on a virtual clock against a fake recogniser and checks the events it
 * emits, the requests and tasks it starts, and the failures it reports. A test hands results or
 * errors to a task, moves the clock, then reads the events. Reading also empties the list, so a
 * bare events() call discards what came before. A delivery takes kDelay to reach the lane and
 * say() waits that long, so pauses count from arrival, while rotations count from the start of the
 * request. Tasks stay listed by index after cancellation, which lets the tests inspect retired
 * ones.
 */
#include "LaneFixture.h"

#include "protocol/CaptureError.h"
#include "media/PcmBuffer.h"

namespace brisvale::testing {
namespace {

using consumers::RecognitionError;
using consumers::RecognitionLane;

// 1600 frames at 16000 Hz make 0.1 s. The count given to make() is the room in the buffer;
// setFrameLength says how much of it holds audio.
std::shared_ptr<const media::PcmBuffer> tenthOfASecond() {
    auto buffer = media::PcmBuffer::make(*media::AudioFormat::standard(16000, 1), 1600);
    buffer->setFrameLength(1600);
    return buffer;
}

media::SampleBuffer sampleBuffer() {
    media::SampleBuffer buffer;
    buffer.format = media::AudioFormat{48000, 2, media::CommonFormat::Int16, true};
    // 480 frames of two 16-bit channels take 4 bytes each, 1920 bytes in all, which is 10 ms at 48
    // kHz.
    buffer.data.resize(480 * 4);
    return buffer;
}

// The constructor reports an unusable language by throwing CaptureError, so each case is either a
// thrown message or a lane that exists. The message repeats the language as the caller wrote it.
TEST(RecognitionLaneCreationTest, FailsWithTheUsersMessage) {
    runtime::VirtualScheduler scheduler;
    FakeSpeechService service(scheduler);
    // A recogniser that exists but cannot work on the device gives the same message as an unknown
    // language. One that could but is unavailable gives a different message.
    service.addRecognizer("de-DE", /*supportsOnDevice=*/false);
    service.addRecognizer("fr-FR", /*supportsOnDevice=*/true, /*available=*/false);
    service.addRecognizer("en-GB");
    struct Case {
        const char* language;
        // Null means that creation must succeed. The en_GB case does so although the recogniser is
        // registered as en-GB, so an underscore is accepted as the separator.
        const char* message;
    };
    const Case cases[] = {
        {"xx_YY",
         "This computer cannot transcribe xx_YY with on-device speech recognition. Choose an available Audio language "
         "in the app. Your Output language can stay unchanged."},
        {"de-DE",
         "This computer cannot transcribe de-DE with on-device speech recognition. Choose an available Audio language "
         "in the app. Your Output language can stay unchanged."},
        {"fr-FR",
         "Speech recognition is currently unavailable for fr-FR. Check that the pocketsphinx-en-us package and "
         "brisvale's speech module are installed."},
        {"en_GB", nullptr},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.language);
        try {
            auto lane = std::make_shared<RecognitionLane>(service, scheduler, testCase.language, "me",
                                                          std::vector<std::string>{}, nullptr);
            // Reached only when nothing was thrown, so a case that expects a message fails here.
            EXPECT_EQ(testCase.message, nullptr);
            EXPECT_EQ(lane->engineName(), "on-device-dictation");
        } catch (const CaptureError& error) {
            // This has to be a fatal check: the next line would otherwise compare a string with a
            // null pointer.
            ASSERT_NE(testCase.message, nullptr) << error.message();
            EXPECT_EQ(error.message(), testCase.message);
        }
    }
}

TEST_F(LaneTest, StartBeginsAConfiguredRequestAndBuffersGoOnlyToIt) {
    lane = makeLane("me", {"Brisvale", "Kubernetes"});
    lane->append(tenthOfASecond());  // before start: dropped
    EXPECT_TRUE(recognizer->requests().empty());

    startLane();
    EXPECT_EQ(events(), Events{"started startup"});
    ASSERT_EQ(recognizer->requests().size(), 1u);
    // Keeps the first request at hand so that it can still be examined after the lane has stopped.
    const auto request = recognizer->requests().front();
    EXPECT_TRUE(request->options().requiresOnDeviceRecognition);
    EXPECT_TRUE(request->options().shouldReportPartialResults);
    EXPECT_EQ(request->options().taskHint, 1);
    EXPECT_EQ(request->options().contextualStrings, (std::vector<std::string>{"Brisvale", "Kubernetes"}));
    ASSERT_EQ(recognizer->tasks().size(), 1u);
    EXPECT_EQ(recognizer->tasks().front()->request(), request);

    const auto buffer = tenthOfASecond();
    lane->append(buffer);
    lane->append(sampleBuffer());
    // The elements are compared as pointers, so the lane must pass on the very buffer it was
    // given. PCM buffers and sample buffers are recorded in separate lists.
    EXPECT_EQ(request->pcmBuffers(), (std::vector<std::shared_ptr<const media::PcmBuffer>>{buffer}));
    EXPECT_EQ(request->sampleBuffers().size(), 1u);

    stopLane();
    lane->append(tenthOfASecond());  // after stop: dropped
    lane->append(sampleBuffer());
    EXPECT_EQ(request->pcmBuffers().size(), 1u);
    EXPECT_EQ(request->sampleBuffers().size(), 1u);
    EXPECT_EQ(request->endAudioCalls(), 1);
    // The sizes above show that late audio was dropped; this shows that no append reached the
    // request once its audio had ended.
    EXPECT_EQ(request->appendsAfterEnd(), 0u);
    EXPECT_TRUE(recognizer->tasks().front()->isCancelled());
    EXPECT_EQ(recognizer->requests().size(), 1u);
    // No text was pending, so stopping has nothing to make final and emits no event.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(failures.empty());
}

// With kDelay at 0.4 s, "hello" arrives at 0.4 + 0.5 + 0.4 = 1.3 s and its repetition at 1.7 s.
// The commit is therefore due at 3.3 s; a timer restarted by the repetition would fire at 3.7 s.
TEST_F(LaneTest, UnchangedResultsSendNothingAndDoNotRestartTheCommitTimer) {
    startLane();
    events();
    say("hel", {0.2});
    advance(0.5);
    say("hello", {0.2});  // changed at t = 1.3 after start
    say("hello", {0.2});  // unchanged at t = 1.7
    EXPECT_EQ(events(), (Events{"partial hel", "partial hello"}));

    // One word is never usable for a commit by time: the commit restarts the request
    // 2 s after the last change, not 2 s after the unchanged result.
    advance(2.0 - kDelay - 0.01);
    // The clock stands at 3.29 s, just before the commit is due. The next step takes it to 3.31 s.
    EXPECT_TRUE(events().empty());
    advance(0.02);
    EXPECT_EQ(events(), (Events{"final hello", "started untimed-pause"}));
    EXPECT_EQ(recognizer->tasks().size(), 2u);
    // A commit that changes the request also retires the old one: its task is cancelled and its
    // audio is ended once.
    EXPECT_TRUE(recognizer->tasks()[0]->isCancelled());
    EXPECT_EQ(recognizer->requests()[0]->endAudioCalls(), 1);
}

// When words have distinct start times, the lane can tell committed words from later ones in the
// same request. A commit then needs no new task, and the recogniser keeps its context.
TEST_F(LaneTest, TimedWordsCommitInsideTheRequest) {
    startLane();
    events();
    say("Hello world", {0.10, 0.52});
    advance(2.0);
    EXPECT_EQ(events(), (Events{"partial Hello world", "final Hello world"}));
    EXPECT_EQ(recognizer->tasks().size(), 1u);

    // Results are cumulative: this one repeats the two committed words. They must be left out, so
    // that only the three words from 0.98 s on appear as new text.
    say("Hello world how are you", {0.10, 0.52, 0.98, 1.20, 1.41});
    EXPECT_EQ(events(), (Events{"partial how are you"}));
    advance(2.0);
    EXPECT_EQ(events(), (Events{"final how are you"}));
    EXPECT_EQ(recognizer->tasks().size(), 1u);
}

// These results give no usable start times to separate committed words from later ones. The lane
// makes the text final and begins a new request, whose results start from nothing. One lane runs
// through all the cases, each using the task that the case before left behind.
TEST_F(LaneTest, UntimedWordsCommitByBeginningANewRequest) {
    struct Case {
        const char* name;
        std::string text;
        std::vector<double> starts;
    };
    const Case cases[] = {
        {"all words at time zero", "see you later", {0, 0, 0}},
        {"a single timed word", "goodbye", {1.25}},
        {"no segments at all", "ok then", {}},
    };
    startLane();
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        events();
        auto result = makeResult(testCase.text, testCase.starts);
        if (testCase.starts.empty()) result.segments.clear();
        const auto tasksBefore = recognizer->tasks().size();
        currentTask().deliver(result);
        // kDelay brings the result to the lane, then 2 s of unchanged text make the commit due.
        advance(kDelay + 2.0);
        EXPECT_EQ(events(), (Events{"partial " + testCase.text, "final " + testCase.text, "started untimed-pause"}));
        EXPECT_EQ(recognizer->tasks().size(), tasksBefore + 1);
    }
}

TEST_F(LaneTest, ResultThatEmptiesThePendingTextStopsTheCommitTimer) {
    startLane();
    events();
    say("Hello world", {0.10, 0.52});
    advance(2.0);
    say("Hello world uh", {0.10, 0.52, 0.90});
    say("Hello world", {0.10, 0.52});
    // The last event is a partial with empty text. It withdraws "uh", which the recogniser had
    // taken back, and leaves nothing for a commit.
    EXPECT_EQ(events(), (Events{"partial Hello world", "final Hello world", "partial uh", "partial "}));
    advance(10.0);
    EXPECT_TRUE(events().empty());
}

TEST_F(LaneTest, RotatesAt45SecondsWhenNothingIsPending) {
    startLane();
    events();
    // Stops at 44.99 s, and the next step reaches 45.01 s, so the rotation is pinned to within
    // 0.02 s.
    advance(45.0 - 0.01);
    EXPECT_TRUE(events().empty());
    advance(0.02);
    EXPECT_EQ(events(), Events{"started rotation"});
    EXPECT_EQ(recognizer->tasks().size(), 2u);
    EXPECT_TRUE(recognizer->tasks()[0]->isCancelled());
    // The interval starts anew with each request: the second rotation falls due at 90 s and the
    // clock now reaches 90.01 s.
    advance(45.0);
    EXPECT_EQ(events(), Events{"started rotation"});
}

TEST_F(LaneTest, RotationWithPendingTextIsForcedTenSecondsLater) {
    startLane();
    events();
    // Speech that changes every second never rests for the 2 s commit.
    std::string text = "word";
    std::vector<double> starts = {0.1};
    for (int second = 1; second < 56; ++second) {
        text += " more";
        starts.push_back(second);
        // Each result arrives 0.4 s into its second and the next follows 1 s later, so the 2 s
        // pause is never reached. The start times differ, so a pause would have been enough for a
        // commit.
        currentTask().deliver(makeResult(text, starts));
        advance(1.0);
        if (second == 44) {
            EXPECT_EQ(events().size(), 44u);  // partial results only
        }
        if (second == 54) {
            // Reading empties the list, so both checks need this one copy. It holds the partials
            // of seconds 45 to 54, which shows that no rotation took place at 45 s.
            const auto held = events();
            EXPECT_EQ(held.size(), 10u);
            EXPECT_EQ(held.back().rfind("partial", 0), 0u);
        }
    }
    // 45 s after the start the rotation waited; 10 s later it was forced.
    EXPECT_EQ(events(), (Events{"partial " + text, "final " + text, "started rotation"}));
    EXPECT_EQ(recognizer->tasks().size(), 2u);
}

// A lane started anew (one case of a table) on a recogniser that hands on the
// words its caller did not take; returns the number of tasks before it.
class HandingOnLaneTest : public LaneTest {
protected:
    // Replaces the lane but keeps the recogniser, whose task list goes on growing from case to
    // case. The count is taken before the start, so it is also the index of the new lane's first
    // task.
    std::size_t startAgainHandingOnUntakenWords() {
        recorder.take();
        lane.reset();
        service.setHandsOnUntakenWords(true);
        const auto tasksBefore = recognizer->tasks().size();
        startLane();
        events();
        return tasksBefore;
    }
};

// A recogniser that says which words are settled and hands the rest on: the
// forced rotation makes only the settled words final and tells the task where
// it cut; the unsettled ones come again from the next request.
TEST_F(HandingOnLaneTest, ForcedRotationCommitsOnlySettledWords) {
    struct Case {
        const char* name;
        // Settled time is counted back from the start of the latest word: at second 55 a value of
        // 3 settles the words up to 52 s, and 60 gives -5 s, which settles none.
        double settledBehind;  // seconds behind the latest word's start
        std::string final;     // what the forced rotation makes final
        std::optional<double> keptAfter;
    };
    // The first word and 51 more, the last starting at 51 s. With 0.5 s for each word it ends at
    // 51.5 s, within the settled 52 s; the next one ends at 52.5 s and stays out.
    const std::string words51 = [] {
        std::string text = "word";
        for (int i = 0; i < 51; ++i) text += " more";
        return text;
    }();
    const std::vector<Case> cases = {
        {"the last words are unsettled", 3.0, words51, 51.5},
        {"nothing is settled", 60.0, "", 0.0},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto tasksBefore = startAgainHandingOnUntakenWords();
        std::string text = "word";
        std::vector<double> starts = {0.1};
        for (int second = 1; second < 56; ++second) {
            text += " more";
            starts.push_back(second);
            auto result = makeResult(text, starts);
            // The lane judges a word by its end, so each segment needs a duration here.
            for (auto& segment : result.segments) segment.duration = 0.5;
            result.settledSeconds = second - testCase.settledBehind;
            currentTask().deliver(result);
            advance(1.0);
        }
        // Every change came as partial text; the rotation ends them.
        Events expected = {"partial " + text};
        // With nothing settled there is no final event at all, not one with empty text.
        if (!testCase.final.empty()) expected.push_back("final " + testCase.final);
        expected.push_back("started rotation");
        const auto seen = events();
        // Guards the iterator arithmetic below, which steps back from the end by the length of the
        // expected tail.
        ASSERT_GE(seen.size(), expected.size());
        EXPECT_EQ(Events(seen.end() - static_cast<std::ptrdiff_t>(expected.size()), seen.end()), expected);
        for (std::size_t i = 0; i + expected.size() < seen.size(); ++i) EXPECT_EQ(seen[i].rfind("partial ", 0), 0u);
        // Two tasks were added: the one from the start and the one from the rotation. The first is
        // the outgoing task examined next.
        ASSERT_EQ(recognizer->tasks().size(), tasksBefore + 2);
        const auto outgoing = recognizer->tasks()[tasksBefore];
        EXPECT_TRUE(outgoing->isCancelled());
        // The cut must be present even when no word was taken. It is then 0.0, which hands on
        // everything, and differs from having no cut.
        ASSERT_TRUE(outgoing->keptWordsAfter());
        EXPECT_NEAR(*outgoing->keptWordsAfter(), *testCase.keptAfter, 1e-9);
        stopLane();
    }
}

// A recogniser that hands on what its caller did not take hears, at a change
// of request that takes every word, where those words end: a result still on
// its way to the lane then comes again from the next task. Words without ends
// give no such point, and the task is cancelled plainly.
TEST_F(HandingOnLaneTest, ARotationSaysWhereTheTakenWordsEnd) {
    struct Case {
        const char* name;
        double duration;  // of each word; 0: no end
        // The last word starts at 0.5 s and lasts 0.3 s, so the cut is at 0.8 s. A duration of 0
        // gives no end and therefore no cut.
        std::optional<double> keptAfter;
    };
    const std::vector<Case> cases = {
        {"words with ends", 0.3, 0.8},
        {"words without ends", 0.0, std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto tasksBefore = startAgainHandingOnUntakenWords();
        auto result = makeResult("hello world", {0.1, 0.5});
        for (auto& segment : result.segments) segment.duration = testCase.duration;
        currentTask().deliver(result);
        advance(runtime::seconds(RecognitionLane::kRotationInterval));  // the pause's commit, then the rotation
        // The words became final at the pause, long before the rotation. The lane must remember
        // where they ended, because nothing is pending when the request changes.
        EXPECT_EQ(events(), (Events{"partial hello world", "final hello world", "started rotation"}));
        ASSERT_EQ(recognizer->tasks().size(), tasksBefore + 2);
        const auto outgoing = recognizer->tasks()[tasksBefore];
        EXPECT_TRUE(outgoing->isCancelled());
        EXPECT_EQ(outgoing->keptWordsAfter().has_value(), testCase.keptAfter.has_value());
        if (testCase.keptAfter && outgoing->keptWordsAfter()) {
            EXPECT_NEAR(*outgoing->keptWordsAfter(), *testCase.keptAfter, 1e-9);
        }
        stopLane();
    }
}

TEST_F(LaneTest, WaitingRotationHappensRightAfterTheTimedCommit) {
    startLane();
    events();
    advance(44.0);
    // The words have different start times, so their commit stays inside the request and the new
    // request below comes from the rotation alone.
    say("still talking", {43.0, 43.4});  // arrives at 44.4 s
    advance(1.0);
    EXPECT_EQ(events(), Events{"partial still talking"});  // 45 s passed: the rotation waits
    advance(1.0);                                          // 2 s after the change
    EXPECT_EQ(events(), (Events{"final still talking", "started rotation"}));
    // The clock goes from 46.4 s to 66.4 s. That passes 55 s, where the forced rotation would have
    // come, and stays short of 91.4 s, where the next regular one is due.
    advance(20.0);
    EXPECT_TRUE(events().empty());  // the forced rotation was cancelled
    EXPECT_EQ(recognizer->tasks().size(), 2u);
}

TEST_F(LaneTest, FinalResultCommitsThenRestartsWithFinished) {
    startLane();
    events();
    say("hel", {0.1});
    // A final result is committed as it arrives: "hello there" comes out as final text without a
    // partial first, and the finished request is replaced without waiting.
    say("hello there", {0.1, 0.6}, /*isFinal=*/true);
    EXPECT_EQ(events(), (Events{"partial hel", "final hello there", "started finished"}));
    EXPECT_EQ(recognizer->tasks().size(), 2u);

    // A final result that leaves nothing pending only restarts.
    say("hello there", {0.1, 0.6});
    advance(2.0);
    events();
    // The new request had to accept the same words again, since committed words count per request.
    // This final result adds nothing to them, so it brings a restart and no second final text.
    say("hello there", {0.1, 0.6}, /*isFinal=*/true);
    EXPECT_EQ(events(), (Events{"started finished"}));
    advance(10.0);
    EXPECT_TRUE(events().empty());
}

// The error arrives at 0.8 s, so the restart is due at 1.8 s. The pause commit for "um" would come
// at 2.4 s, so it is the restart that makes the pending text final.
TEST_F(LaneTest, NoSpeechRestartsOneSecondLaterWithoutAFailure) {
    startLane();
    events();
    say("um", {0.1});
    currentTask().fail(FakeSpeechService::noSpeechError());
    advance(kDelay);
    advance(1.0 - 0.01);
    EXPECT_EQ(events(), Events{"partial um"});
    advance(0.02);
    EXPECT_EQ(events(), (Events{"final um", "started no-speech"}));
    EXPECT_TRUE(failures.empty());
}

// The speaker selects the source named in the message, followed by the error's domain, code and
// description. Unlike the no-speech error, these errors do not make the lane start another
// request.
TEST_F(LaneTest, OtherErrorsReachTheFailureHandlerWithTheSourceName) {
    struct Case {
        const char* speaker;
        const char* message;
    };
    const Case cases[] = {
        {"me", "Microphone transcription failed (kAFAssistantErrorDomain 1101): Connection to speech process lost."},
        {"them", "System audio transcription failed (kAFAssistantErrorDomain 1101): Connection to speech process lost."},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.speaker);
        failures.clear();
        lane = makeLane(testCase.speaker);
        startLane();
        currentTask().fail({consumers::kAssistantErrorDomain, 1101, "Connection to speech process lost."});
        advance(kDelay);
        EXPECT_EQ(failures, std::vector<std::string>{testCase.message});
        // Without a restart the startup event remains the only one.
        EXPECT_EQ(events(testCase.speaker), Events{"started startup"});
        stopLane();
        lane.reset();
    }
    failures.clear();
    lane = makeLane();
    startLane();
    // An unfamiliar domain and a negative code are reported in the same form.
    currentTask().fail({"SomeOtherDomain", -42, "Odd."});
    advance(kDelay);
    EXPECT_EQ(failures, std::vector<std::string>{"Microphone transcription failed (SomeOtherDomain -42): Odd."});
}

TEST_F(LaneTest, RetiredGenerationsChangeNothing) {
    startLane();
    events();
    advance(45.0);
    ASSERT_EQ(events(), Events{"started rotation"});
    // The rotation has replaced this task. Whatever it still delivers belongs to an old generation
    // and must not touch the text, the timers or the failures of the current one.
    auto& retired = *recognizer->tasks()[0];
    retired.deliver(makeResult("late words", {0.1, 0.5}));
    retired.deliver(makeResult("late words", {0.1, 0.5}, /*isFinal=*/true));
    retired.fail(FakeSpeechService::noSpeechError());
    retired.fail({"SomeDomain", 7, "Broken."});
    // Runs from 45 s to 105 s, which contains the rotation due at 90 s but not the one at 135 s. A
    // retired result or error that still counted would add events.
    advance(60.0);
    EXPECT_EQ(events(), Events{"started rotation"});  // only the next 45 s rotation
    EXPECT_TRUE(failures.empty());
    // The cancelled task reported its own late error too, and it was ignored.
    bool sawCancelError = false;
    for (const auto& delivery : retired.deliveries()) {
        sawCancelError = sawCancelError || (delivery.error && delivery.error->code == 216);
        // Confirms that the deliveries above really happened after the cancellation, so the test
        // covers late arrivals.
        EXPECT_TRUE(delivery.afterCancel);
    }
    EXPECT_TRUE(sawCancelError);
}

TEST_F(LaneTest, StopDeliversPendingTextOnceAndSilencesTheLane) {
    startLane();
    events();
    say("almost done", {0.1, 0.4});
    stopLane();
    EXPECT_EQ(events(), (Events{"partial almost done", "final almost done"}));
    // Stopping twice is allowed, and the text made final by the first stop is not sent again.
    stopLane();
    EXPECT_TRUE(events().empty());

    // Everything that was under way finds the lane stopped.
    currentTask().deliver(makeResult("almost done and more", {0.1, 0.4, 0.9}));
    currentTask().fail(FakeSpeechService::noSpeechError());
    currentTask().fail({"SomeDomain", 7, "Broken."});
    // Long enough for a pause commit, a no-speech restart, a rotation and a forced rotation, had
    // any of their timers survived the stop.
    advance(120.0);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(failures.empty());
    EXPECT_EQ(recognizer->tasks().size(), 1u);
}

TEST_F(LaneTest, StopWithoutPendingTextEmitsNothing) {
    startLane();
    say("all said", {0.1, 0.4});
    // The pause makes the text final before the stop, so neither stop call has anything left to
    // send.
    advance(2.0);
    events();
    stopLane();
    stopLane();
    EXPECT_TRUE(events().empty());
}

TEST_F(LaneTest, EachLaneSpeaksForItsOwnSpeaker) {
    auto me = makeLane("me");
    auto them = makeLane("them");
    runAwaitable(me->start());
    // Both lanes share one recogniser, so each task must be picked up before the other lane starts
    // and becomes the latest.
    const auto meTask = recognizer->latestTask();
    runAwaitable(them->start());
    const auto themTask = recognizer->latestTask();
    meTask->deliver(makeResult("mine", {0.1}));
    themTask->deliver(makeResult("theirs", {0.1}));
    advance(kDelay + 2.0);
    runAwaitable(me->stop());
    runAwaitable(them->stop());
    std::vector<std::string> mine;
    std::vector<std::string> theirs;
    for (const auto& event : recorder.take()) {
        // Transcript events carry text and started events carry a reason, so the missing field
        // falls back to the other. Partial and final text look alike in this form, which is why
        // each transcript is expected twice.
        const std::string text = event.value("type", "") + " " + event.value("text", event.value("reason", ""));
        (event.value("speaker", "") == "me" ? mine : theirs).push_back(text);
    }
    EXPECT_EQ(mine, (Events{"recognizer-started startup", "transcript mine", "transcript mine",
                            "recognizer-started untimed-pause"}));
    EXPECT_EQ(theirs, (Events{"recognizer-started startup", "transcript theirs", "transcript theirs",
                              "recognizer-started untimed-pause"}));
}

TEST_F(LaneTest, WorkOfADroppedLaneDoesNothing) {
    startLane();
    say("left behind", {0.1, 0.4});
    const auto task = recognizer->latestTask();
    lane.reset();
    // Discards everything up to and including the lane's destruction. The checks below concern
    // what its timers and its task's handler do afterwards.
    events();
    task->deliver(makeResult("left behind again", {0.1, 0.4, 0.8}, /*isFinal=*/true));
    advance(120.0);
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(task->isCancelled());
}

// A recognizer that lets the test act in the middle of startTask, as another
// thread could.
class InterruptingRecognizer final : public consumers::SpeechRecognizer {
public:
    explicit InterruptingRecognizer(std::shared_ptr<consumers::SpeechRecognizer> inner) : inner_(std::move(inner)) {}
    bool supportsOnDeviceRecognition() const override { return true; }
    bool isAvailable() const override { return true; }
    std::shared_ptr<consumers::RecognitionRequest> makeRequest(const consumers::RequestOptions& options) override {
        return inner_->makeRequest(options);
    }
    std::shared_ptr<consumers::RecognitionTask> startTask(std::shared_ptr<consumers::RecognitionRequest> request,
                                                          consumers::ResultHandler handler) override {
        // The inner task is started first, so it exists and is recorded, but the lane has not
        // received it yet. The hook runs in that gap.
        auto task = inner_->startTask(std::move(request), std::move(handler));
        // The hook is cleared before it is called. It may itself cause another startTask, which
        // would otherwise run it again without end.
        if (duringStart) std::exchange(duringStart, nullptr)();
        return task;
    }
    std::function<void()> duringStart;

private:
    std::shared_ptr<consumers::SpeechRecognizer> inner_;
};

TEST_F(LaneTest, TaskStartedAfterTheLaneStoppedIsCancelledAtOnce) {
    auto interrupting = std::make_shared<InterruptingRecognizer>(recognizer);
    SingleRecognizerService interruptingService(interrupting);
    lane = std::make_shared<RecognitionLane>(interruptingService, scheduler, "en-US", "me",
                                             std::vector<std::string>{}, nullptr);
    // The stop finds no task to cancel, because startTask has not returned. The lane must notice
    // on return that it has been stopped and cancel the task then.
    interrupting->duringStart = [this] { lane->stopRecognition(); };
    lane->startRecognition();
    ASSERT_EQ(recognizer->tasks().size(), 1u);
    EXPECT_TRUE(recognizer->tasks()[0]->isCancelled());
    // The startup event is still emitted, though the lane stops while starting.
    EXPECT_EQ(events(), Events{"started startup"});
    lane->append(tenthOfASecond());
    EXPECT_TRUE(recognizer->requests()[0]->pcmBuffers().empty());
}

TEST_F(LaneTest, TaskStartedForASupersededRequestIsCancelledAtOnce) {
    auto interrupting = std::make_shared<InterruptingRecognizer>(recognizer);
    SingleRecognizerService interruptingService(interrupting);
    lane = std::make_shared<RecognitionLane>(interruptingService, scheduler, "en-US", "me",
                                             std::vector<std::string>{}, nullptr);
    // The rotation begins the next request while the first request's task starts.
    interrupting->duringStart = [this] { advance(45.0); };
    // Moving the clock inside the hook fires the rotation, which starts the second task before the
    // first call returns. The outer call then comes back with a task for a request that is already
    // replaced.
    lane->startRecognition();
    EXPECT_EQ(events(), (Events{"started startup", "started rotation"}));
    ASSERT_EQ(recognizer->tasks().size(), 2u);
    ASSERT_EQ(recognizer->requests().size(), 2u);
    EXPECT_EQ(recognizer->tasks()[0]->request(), recognizer->requests()[0]);
    EXPECT_TRUE(recognizer->tasks()[0]->isCancelled());
    EXPECT_EQ(recognizer->requests()[0]->endAudioCalls(), 1);
    // The older call returns last, yet it must not overwrite the newer task or cancel it.
    EXPECT_FALSE(recognizer->tasks()[1]->isCancelled());

    // The rotation's task is the current one: its results count, and stop() cancels it.
    const auto buffer = tenthOfASecond();
    lane->append(buffer);
    EXPECT_EQ(recognizer->requests()[1]->pcmBuffers(), (std::vector<std::shared_ptr<const media::PcmBuffer>>{buffer}));
    currentTask().deliver(makeResult("still here", {0.1, 0.5}));
    advance(kDelay);
    EXPECT_EQ(events(), Events{"partial still here"});
    stopLane();
    EXPECT_TRUE(recognizer->tasks()[1]->isCancelled());
    EXPECT_EQ(events(), Events{"final still here"});
}

}  // namespace
}  // namespace brisvale::testing
