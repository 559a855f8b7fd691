#include "runtime/Async.h"
#include "runtime/EventLoop.h"
#include "runtime/VirtualScheduler.h"

#include "support/RunAwaitable.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace brisvale::runtime {
namespace {

using namespace std::chrono_literals;

TEST(VirtualScheduler, RunsDueWorkInTimeThenPostingOrderAcrossQueues) {
    VirtualScheduler scheduler;
    auto serial = scheduler.makeSerialQueue("brisvale.test");
    std::vector<std::string> ran;
    const auto start = scheduler.uptime();
    scheduler.mainQueue().postAfter(2s, [&] { ran.push_back("main 2s"); });
    serial->postAfter(1s, [&] { ran.push_back("serial 1s"); });
    scheduler.mainQueue().post([&] { ran.push_back("main now"); });
    serial->postAfter(1s, [&] {
        ran.push_back("serial 1s second");
        EXPECT_EQ(scheduler.uptime() - start, Duration(1s));
        scheduler.mainQueue().post([&] { ran.push_back("posted at 1s"); });
    });
    scheduler.advance(1500ms);
    EXPECT_EQ(ran, (std::vector<std::string>{"main now", "serial 1s", "serial 1s second", "posted at 1s"}));
    EXPECT_EQ(scheduler.uptime() - start, Duration(1500ms));
    scheduler.advance(500ms);
    EXPECT_EQ(ran.back(), "main 2s");
}

TEST(VirtualScheduler, CancelledWorkNeverRunsAndRepeatsTickAtOnceThenPeriodically) {
    VirtualScheduler scheduler;
    int delayed = 0;
    int ticks = 0;
    auto handle = scheduler.mainQueue().postAfter(1s, [&] { ++delayed; });
    auto timer = scheduler.mainQueue().repeat(125ms, [&] { ++ticks; });
    handle.cancel();
    scheduler.runUntilIdle();
    EXPECT_EQ(ticks, 1);
    scheduler.advance(1s);
    EXPECT_EQ(ticks, 9);
    timer.cancel();
    scheduler.advance(1s);
    EXPECT_EQ(ticks, 9);
    EXPECT_EQ(delayed, 0);
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(EventLoop, DelayedWorkRunsOnTheMainQueueUnlessCancelled) {
    EventLoop loop;
    std::promise<std::thread::id> ranOn;
    bool cancelledRan = false;
    auto cancelled = loop.mainQueue().postAfter(20ms, [&] { cancelledRan = true; });
    cancelled.cancel();
    loop.mainQueue().postAfter(50ms, [&] {
        ranOn.set_value(std::this_thread::get_id());
        loop.stopMainQueue();
    });
    loop.runMainQueue();
    EXPECT_EQ(ranOn.get_future().get(), std::this_thread::get_id());
    EXPECT_FALSE(cancelledRan);
}

TEST(EventLoop, SerialQueueRepeatsUntilCancelled) {
    EventLoop loop;
    auto queue = loop.makeSerialQueue("brisvale.meter.me");
    std::atomic<int> ticks{0};
    std::promise<void> enough;
    auto timer = queue->repeat(5ms, [&] {
        if (++ticks == 5) enough.set_value();
    });
    enough.get_future().wait();
    timer.cancel();
    std::this_thread::sleep_for(30ms);
    const int after = ticks.load();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), after);
}

TEST(Async, AwaitsACompletionCalledFromAnotherThread) {
    std::thread completer;
    const int answer = testing::runAwaitable(awaitCompletion<int>([&](std::function<void(int)> done) {
        completer = std::thread([done = std::move(done)] {
            std::this_thread::sleep_for(10ms);
            done(42);
        });
    }));
    completer.join();
    EXPECT_EQ(answer, 42);
}

}  // namespace
}  // namespace brisvale::runtime
