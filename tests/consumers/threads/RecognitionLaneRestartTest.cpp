// A lane beginning new requests while other threads append and stop. The probe
// recognizer's startTask waits for an append to come through: a lane that kept
// its lock while calling the speech service would hold that append back, and the
// wait would time out. Meant to be run under TSan.
#include "consumers/RecognitionLane.h"
#include "protocol/Emit.h"
#include "protocol/Events.h"
#include "runtime/VirtualScheduler.h"
#include "support/EventRecorder.h"
#include "support/FakeSpeechService.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

// Waits until the thread sleeps in the kernel (here: on a lock) or has ended.
bool waitUntilBlockedOrGone(pid_t thread) {
    const std::string path = "/proc/self/task/" + std::to_string(thread) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream stat(path);
        std::string line;
        if (!std::getline(stat, line)) return true;  // ended
        // The state follows the parenthesised name, which may hold spaces.
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S') return true;
        std::this_thread::yield();
    }
    return false;
}

// Counts the buffers appended to any request of one probe recognizer.
struct AppendCount {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t count = 0;

    void add() {
        {
            std::lock_guard lock(mutex);
            ++count;
        }
        changed.notify_all();
    }
};

class ProbeRequest final : public consumers::RecognitionRequest {
public:
    ProbeRequest(std::shared_ptr<consumers::RecognitionRequest> inner, std::shared_ptr<AppendCount> appends)
        : inner_(std::move(inner)), appends_(std::move(appends)) {}

    void append(std::shared_ptr<const media::PcmBuffer> buffer) override {
        inner_->append(std::move(buffer));
        appends_->add();
    }
    void append(const media::SampleBuffer& buffer) override {
        inner_->append(buffer);
        appends_->add();
    }
    void endAudio() override { inner_->endAudio(); }
    const std::shared_ptr<consumers::RecognitionRequest>& inner() const { return inner_; }

private:
    const std::shared_ptr<consumers::RecognitionRequest> inner_;
    const std::shared_ptr<AppendCount> appends_;
};

// Wraps a fake recognizer; startTask returns once a buffer was appended after it
// was called, or after kAppendWait, so that a lane that blocks appends fails the
// test instead of hanging it.
class ProbeRecognizer final : public consumers::SpeechRecognizer {
public:
    static constexpr auto kAppendWait = 5s;

    explicit ProbeRecognizer(std::shared_ptr<consumers::SpeechRecognizer> inner, bool awaitAppend = true)
        : inner_(std::move(inner)), awaitAppend_(awaitAppend) {}

    bool supportsOnDeviceRecognition() const override { return true; }
    bool isAvailable() const override { return true; }
    std::shared_ptr<consumers::RecognitionRequest> makeRequest(const consumers::RequestOptions& options) override {
        if (duringMakeRequest) std::exchange(duringMakeRequest, nullptr)();
        return std::make_shared<ProbeRequest>(inner_->makeRequest(options), appends_);
    }
    std::shared_ptr<consumers::RecognitionTask> startTask(std::shared_ptr<consumers::RecognitionRequest> request,
                                                          consumers::ResultHandler handler) override {
        bool appended = false;
        if (awaitAppend_) {
            std::unique_lock lock(appends_->mutex);
            const auto before = appends_->count;
            appended = appends_->changed.wait_for(lock, kAppendWait, [&] { return appends_->count > before; });
        }
        {
            std::lock_guard lock(mutex_);
            appendedDuringStart_.push_back(appended);
        }
        auto probe = std::dynamic_pointer_cast<ProbeRequest>(std::move(request));
        return inner_->startTask(probe ? probe->inner() : nullptr, std::move(handler));
    }

    // One entry per startTask call: whether an append came through meanwhile.
    std::vector<bool> appendedDuringStart() const {
        std::lock_guard lock(mutex_);
        return appendedDuringStart_;
    }

    // Runs once, in the next makeRequest: the lane calls that with its lock held.
    // Set only while the lane makes no request.
    std::function<void()> duringMakeRequest;

private:
    const std::shared_ptr<consumers::SpeechRecognizer> inner_;
    const bool awaitAppend_;
    const std::shared_ptr<AppendCount> appends_ = std::make_shared<AppendCount>();
    mutable std::mutex mutex_;
    std::vector<bool> appendedDuringStart_;
};

runtime::Duration secondsOf(double seconds) {
    return std::chrono::duration_cast<runtime::Duration>(std::chrono::duration<double>(seconds));
}

// "started <reason>", "partial <text>", "final <text>" or the type of another event.
std::vector<std::string> describe(const std::vector<nlohmann::json>& events) {
    std::vector<std::string> described;
    for (const auto& event : events) {
        const std::string type = event.value("type", "");
        if (type == "recognizer-started") {
            EXPECT_EQ(event.value("speaker", ""), "me") << event.dump();
            described.push_back("started " + event.value("reason", ""));
        } else if (type == "transcript") {
            EXPECT_EQ(event.value("speaker", ""), "me") << event.dump();
            described.push_back((event.value("final", false) ? "final " : "partial ") + event.value("text", ""));
        } else {
            described.push_back(type);
        }
    }
    return described;
}

TEST(RecognitionLaneRestartTest, EveryNewRequestStartsWhileTheCaptureThreadAppends) {
    runtime::VirtualScheduler scheduler;
    FakeSpeechService service(scheduler);
    const auto fake = service.addRecognizer("en-US");
    const auto probe = std::make_shared<ProbeRecognizer>(fake);
    SingleRecognizerService probeService(probe);
    EventRecorder recorder;
    std::atomic<int> failures = 0;
    auto lane = std::make_shared<consumers::RecognitionLane>(probeService, scheduler, "en-US", "me",
                                                             std::vector<std::string>{},
                                                             [&](const std::string&) { ++failures; });

    std::atomic<bool> feeding = true;
    std::thread capture([&] {
        auto buffer = media::PcmBuffer::make(*media::AudioFormat::standard(16000, 1), 160);
        buffer->setFrameLength(160);
        while (feeding) {
            lane->append(buffer);
            std::this_thread::sleep_for(1ms);
        }
    });

    const double delay = runtime::seconds(FakeSpeechService::kTypicalDelay);
    struct Step {
        const char* name;
        std::function<void()> act;
    };
    const Step steps[] = {
        {"startup", [&] { lane->startRecognition(); }},
        {"rotation", [&] { scheduler.advance(consumers::RecognitionLane::kRotationInterval); }},
        {"finished",
         [&] {
             fake->latestTask()->deliver(makeResult("hello there", {0.1, 0.6}, /*isFinal=*/true));
             scheduler.advance(secondsOf(delay));
         }},
        {"untimed-pause",
         [&] {
             fake->latestTask()->deliver(makeResult("see you", {0, 0}));
             scheduler.advance(secondsOf(delay + 2.0));
         }},
        {"no-speech",
         [&] {
             fake->latestTask()->fail(FakeSpeechService::noSpeechError());
             scheduler.advance(secondsOf(delay + 1.0));
         }},
    };
    std::vector<bool> expectedAppends;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        expectedAppends.push_back(true);
        EXPECT_EQ(probe->appendedDuringStart(), expectedAppends);
    }
    lane->stopRecognition();
    feeding = false;
    capture.join();

    EXPECT_EQ(describe(recorder.events()), (std::vector<std::string>{"started startup", "started rotation", "final hello there",
                                                   "started finished", "partial see you", "final see you",
                                                   "started untimed-pause", "started no-speech"}));
    EXPECT_EQ(failures, 0);
    // Each outgoing request was ended and its task cancelled; the last one by stop().
    const auto tasks = fake->tasks();
    ASSERT_EQ(tasks.size(), 5u);
    for (const auto& task : tasks) {
        EXPECT_TRUE(task->isCancelled());
        EXPECT_EQ(task->request()->endAudioCalls(), 1);
        EXPECT_EQ(task->request()->appendsAfterEnd(), 0u);
    }
}

// A stop() that comes while a restart holds the lane's lock waits for it: the
// restart's final text and "recognizer-started" reach the host before what the
// stopping thread emits next ("stopped" in the helper), and the new task is
// cancelled.
TEST(RecognitionLaneRestartTest, StopRacingARestartComesAfterItsEvents) {
    runtime::VirtualScheduler scheduler;
    FakeSpeechService service(scheduler);
    const auto fake = service.addRecognizer("en-US");
    const auto probe = std::make_shared<ProbeRecognizer>(fake, /*awaitAppend=*/false);
    SingleRecognizerService probeService(probe);
    EventRecorder recorder;
    auto lane = std::make_shared<consumers::RecognitionLane>(probeService, scheduler, "en-US", "me",
                                                             std::vector<std::string>{}, nullptr);
    lane->startRecognition();
    fake->latestTask()->deliver(makeResult("see you", {0, 0}));
    scheduler.advance(FakeSpeechService::kTypicalDelay);

    std::thread stopping;
    probe->duringMakeRequest = [&] {
        std::promise<pid_t> stopper;
        stopping = std::thread([&] {
            stopper.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
            lane->stopRecognition();
            protocol::emit(protocol::events::stopped());
        });
        // The stop is to be waiting for the lock when it is released.
        EXPECT_TRUE(waitUntilBlockedOrGone(stopper.get_future().get()));
    };
    scheduler.advance(consumers::RecognitionLane::kStableTextDelay);  // the untimed-pause restart
    stopping.join();

    EXPECT_EQ(describe(recorder.events()), (std::vector<std::string>{"started startup", "partial see you",
                                                                     "final see you", "started untimed-pause",
                                                                     "stopped"}));
    const auto tasks = fake->tasks();
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_TRUE(tasks[0]->isCancelled());
    EXPECT_TRUE(tasks[1]->isCancelled());
    for (const auto& request : fake->requests()) EXPECT_EQ(request->endAudioCalls(), 1);
}

}  // namespace
}  // namespace brisvale::testing
