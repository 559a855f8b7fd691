/*
 * Checks the two ways of running queued work and coroutines: VirtualScheduler, whose clock moves
 * only when the test advances it, and EventLoop, with real threads. Coroutines here wait through
 * awaitCompletion, whose completion is posted to a queue, and report their end or exception to the
 * callback given to spawn. The virtual tests can therefore compare exact times and orders, while
 * the threaded ones meet through promises and compare thread names to learn where work ran.
 */
#include "runtime/Async.h"
#include "runtime/EventLoop.h"
#include "runtime/VirtualScheduler.h"

#include "support/RunAwaitable.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <numeric>
#include <set>
#include <thread>

namespace brisvale::runtime {
namespace {

using namespace std::chrono_literals;

std::string threadName() {
    // Linux limits a thread name to 15 characters and a terminating zero, so longer labels come
    // back cut.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Waits until a completion that work queued on the scheduler calls.
Async<int> answerAfter(Queue& queue, Duration delay, int answer) {
    // The queue is captured by reference and must outlive the wait. The delay and the answer are
    // copied.
    co_return co_await awaitCompletion<int>([&queue, delay, answer](std::function<void(int)> done) {
        queue.postAfter(delay, [done = std::move(done), answer] { done(answer); });
    });
}

Async<> failAfter(Queue& queue, Duration delay) {
    // Waiting first makes the exception leave a coroutine that has already been suspended and
    // resumed, not one still in its first step.
    co_await answerAfter(queue, delay, 0);
    throw std::runtime_error("failed after the wait");
}

TEST(VirtualScheduler, RunsDueWorkInTimeThenPostingOrderAcrossQueues) {
    VirtualScheduler scheduler;
    auto serial = scheduler.makeSerialQueue("brisvale.test");
    std::vector<std::string> ran;
    const auto start = scheduler.uptime();
    // Posted first but due last: it must still be waiting when the clock stops at 1.5 s.
    scheduler.mainQueue().postAfter(2s, [&] { ran.push_back("main 2s"); });
    serial->postAfter(1s, [&] { ran.push_back("serial 1s"); });
    scheduler.mainQueue().post([&] { ran.push_back("main now"); });
    serial->postAfter(1s, [&] {
        ran.push_back("serial 1s second");
        // While an item runs, the clock shows that item's due time, not the 1.5 s that advance is
        // heading for. Work it posts without delay is thus due at 1 s and runs within the same
        // advance.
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
    // The first tick is due at once, so it runs without the clock moving.
    EXPECT_EQ(ticks, 1);
    scheduler.advance(1s);
    // One second holds eight periods of 125 ms, and the tick due exactly at its end counts: 1 + 8
    // = 9.
    EXPECT_EQ(ticks, 9);
    timer.cancel();
    scheduler.advance(1s);
    EXPECT_EQ(ticks, 9);
    EXPECT_EQ(delayed, 0);
    // Cancelled entries must not linger in the count, neither the delayed item nor the repeating
    // one.
    EXPECT_EQ(scheduler.pendingCount(), 0u);
}

TEST(VirtualScheduler, SpawnedOperationsRunOnTheTestThreadAsTheClockAdvances) {
    VirtualScheduler scheduler;
    const auto start = scheduler.uptime();
    std::vector<std::string> steps;
    // The lambda captures nothing and takes what it needs as parameters, because the coroutine
    // outlives this temporary closure. Captures would be read from a destroyed object, while
    // parameters are kept in the coroutine's frame.
    Async<> waiting = [](VirtualScheduler& clock, std::vector<std::string>& log, Duration origin) -> Async<> {
        log.push_back("began");
        const int answer = co_await answerAfter(clock.mainQueue(), 2s, 7);
        log.push_back("answer " + std::to_string(answer) + " at " + std::to_string(seconds(clock.uptime() - origin)));
    }(scheduler, steps, start);
    std::exception_ptr failure;
    bool failed = false;
    scheduler.spawn(std::move(waiting), [&](std::exception_ptr error) { steps.push_back(error ? "failed" : "done"); });
    scheduler.spawnOnMainQueue(failAfter(scheduler.mainQueue(), 1s), [&](std::exception_ptr error) {
        failed = true;
        failure = error;
    });
    EXPECT_TRUE(steps.empty());  // nothing runs before the clock moves
    scheduler.runUntilIdle();
    EXPECT_EQ(steps, std::vector<std::string>{"began"});
    // Now at 1.5 s: the failing operation, due at 1 s, has ended, and the one due at 2 s has not
    // moved. One operation's exception leaves the other alone.
    scheduler.advance(1500ms);
    ASSERT_TRUE(failed);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
    EXPECT_EQ(steps.size(), 1u);
    scheduler.advance(500ms);
    // The time has six decimals because to_string formats a floating-point number that way.
    EXPECT_EQ(steps, (std::vector<std::string>{"began", "answer 7 at 2.000000", "done"}));
}

TEST(EventLoop, SpawnedOperationsRunOnNamedWorkersOrTheMainQueue) {
    EventLoop loop;
    auto queue = loop.makeSerialQueue("brisvale.test");
    std::promise<std::string> workerName;
    std::promise<std::exception_ptr> workerDone;
    loop.spawn(
        [](Queue& serial, std::promise<std::string>& name) -> Async<> {
            co_await answerAfter(serial, 5ms, 1);
            name.set_value(threadName());  // resumed on the worker after the wait
        }(*queue, workerName),
        [&](std::exception_ptr failure) { workerDone.set_value(failure); });
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
    // with the prefix.
    EXPECT_EQ(workerName.get_future().get().rfind("bv-async-", 0), 0u);
    EXPECT_EQ(workerDone.get_future().get(), nullptr);

    std::thread::id mainRanOn;
    std::exception_ptr mainFailure;
    // The coroutine waits on the serial queue, but its completion must come back to the main
    // queue. The plain variables rely on that, as they are written and read on this thread, and
    // stopMainQueue is what lets runMainQueue below return.
    loop.spawnOnMainQueue(failAfter(*queue, 5ms), [&](std::exception_ptr failure) {
        mainRanOn = std::this_thread::get_id();
        mainFailure = failure;
        loop.stopMainQueue();
    });
    loop.runMainQueue();
    EXPECT_EQ(mainRanOn, std::this_thread::get_id());
    EXPECT_THROW(std::rethrow_exception(mainFailure), std::runtime_error);
}

// Lets the last reference to the queue go inside the queue's own work, once
// the caller has let go of its own, and returns when that work has ended.
void releaseInItsOwnWork(std::shared_ptr<Queue> queue) {
    // A reference on the heap gives the work something to delete at a chosen moment, before its
    // own closure is destroyed.
    auto* held = new std::shared_ptr<Queue>(queue);
    std::promise<void> released;
    std::promise<void> done;
    // The shared future can be copied along with the closure. The promise is captured by
    // reference, which holds because this function does not return until it is set.
    queue->post([held, gate = released.get_future().share(), &done] {
        gate.wait();
        delete held;
        // Read from the closure after the queue may be gone, so a queue must keep its running item
        // alive even when that item destroys it.
        done.set_value();
    });
    // Dropped before the gate opens, so that the delete inside the work releases the last
    // reference. The caller has to move its own in, or the queue would survive.
    queue.reset();
    released.set_value();
    done.get_future().wait();
}

TEST(ThreadQueue, RunsInOrderOnAThreadNamedAfterItsLabelAndMayBeReleasedByItsOwnWork) {
    auto queue = makeThreadQueue("bv-recognizer-with-a-long-label");
    std::vector<std::string> names;
    for (int index = 0; index < 3; ++index) {
        queue->post([&names, index] { names.push_back(threadName() + " " + std::to_string(index)); });
    }
    // The queue's thread ends by itself.
    releaseInItsOwnWork(std::move(queue));
    // The label is cut to 15 characters. Reading the list here is in order because the wait for
    // the last item comes after the three writes.
    EXPECT_EQ(names, (std::vector<std::string>{"bv-recognizer-w 0", "bv-recognizer-w 1", "bv-recognizer-w 2"}));
}

// The listener takes a signal that was sent while every thread held it back
// (it waited), and each one after; the other threads keep holding them.
int listenForHeldSignals() {
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR1);
    // Blocked before the loop exists, since new threads inherit the mask of the thread that
    // creates them. An unblocked SIGUSR1 would end the process by default.
    pthread_sigmask(SIG_BLOCK, &held, nullptr);
    ::kill(::getpid(), SIGUSR1);  // before anyone listens
    EventLoop loop;
    std::mutex mutex;
    std::condition_variable taken;
    std::vector<std::string> takers;
    loop.listenForSignals({SIGUSR1}, [&](int signal) {
        std::lock_guard lock(mutex);
        if (signal == SIGUSR1) takers.push_back(threadName());
        taken.notify_all();
    });
    auto takenCount = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        // The limit turns a lost signal into a return code instead of a hang.
        return taken.wait_for(lock, 10s, [&] { return takers.size() >= count; });
    };
    // The first signal must be taken before the second is sent: ordinary signals do not queue, so
    // two pending SIGUSR1 would arrive as one. Each later step has its own return code, which
    // shows in the death test's exit status.
    if (!takenCount(1)) return 2;
    ::kill(::getpid(), SIGUSR1);
    if (!takenCount(2)) return 3;
    if (takers != std::vector<std::string>{"bv-signals", "bv-signals"}) return 4;
    sigset_t mask;
    // With a null new set the call changes nothing and only reads the calling thread's mask, which
    // must still block the signal.
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    if (!sigismember(&mask, SIGUSR1)) return 5;
    // The signal queue's work runs on the listener's thread, between signals.
    std::promise<std::string> queueThread;
    loop.signalQueue().postAfter(1ms, [&queueThread] { queueThread.set_value(threadName()); });
    if (queueThread.get_future().get() != "bv-signals") return 6;
    return 0;
}

TEST(EventLoopDeathTest, SignalListenerTakesHeldSignalsAndServesTheSignalQueueOnItsOwnThread) {
    // A process of its own: no other thread of the test program may take the signal.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(::_exit(listenForHeldSignals()), ::testing::ExitedWithCode(0), "");
}

TEST(EventLoop, DelayedWorkRunsOnTheMainQueueUnlessCancelled) {
    EventLoop loop;
    std::promise<std::thread::id> ranOn;
    bool cancelledRan = false;
    // Due before the item that stops the loop, so it would have had its chance to run had
    // cancelling failed.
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
    auto queue = loop.makeSerialQueue("bv-meter-me");
    std::atomic<int> ticks{0};
    std::promise<void> enough;
    auto timer = queue->repeat(5ms, [&] {
        // Equality, not "at least": ticks go on past five until the cancel, and setting a promise
        // twice throws.
        if (++ticks == 5) enough.set_value();
    });
    enough.get_future().wait();
    timer.cancel();
    // A tick already running when the timer was cancelled ends before work posted after it.
    std::promise<void> drained;
    // The queue is serial, so once this item has run no earlier tick is still in progress and the
    // count can be read as final.
    queue->post([&drained] { drained.set_value(); });
    drained.get_future().wait();
    const int after = ticks.load();
    // A window of several periods in which no tick may come.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(ticks.load(), after);
}

TEST(EventLoop, SerialQueueRunsItsWorkInOrderOneItemAtATimeOnTheWorkers) {
    EventLoop loop;
    auto first = loop.makeSerialQueue("brisvale.first");
    auto second = loop.makeSerialQueue("brisvale.second");
    constexpr int kItems = 500;
    struct Run {
        std::atomic<int> inside{0};
        std::atomic<bool> overlapped{false};
        std::vector<int> order;           // touched on the queue only
        std::set<std::string> threads;    // likewise
        std::promise<void> done;
    };
    Run runs[2];
    for (int item = 0; item < kItems; ++item) {
        for (int index = 0; index < 2; ++index) {
            (index == 0 ? first : second)->post([&run = runs[index], item] {
                // The count is above one only if another item of the same queue has entered and
                // not yet left.
                if (++run.inside > 1) run.overlapped = true;
                run.order.push_back(item);
                run.threads.insert(threadName());
                --run.inside;
                // The last item posted signals the end, which is enough only because the queue
                // keeps its order. The plain vector and set are read after this.
                if (item == kItems - 1) run.done.set_value();
            });
        }
    }
    std::vector<int> expected(kItems);
    std::iota(expected.begin(), expected.end(), 0);
    for (auto& run : runs) {
        run.done.get_future().wait();
        EXPECT_FALSE(run.overlapped);
        EXPECT_EQ(run.order, expected);
        // No thread of its own: a worker runs each item.
        for (const auto& name : run.threads) EXPECT_EQ(name.rfind("bv-async-", 0), 0u) << name;
    }
}

TEST(EventLoop, ReleasedSerialQueueWaitsForWorkInProgressAndDropsWorkNotStarted) {
    // Declared outside the block so that they outlive the loop and can be checked once its threads
    // are gone.
    std::atomic<bool> finished{false};
    std::atomic<bool> laterRan{false};
    {
        EventLoop loop;
        auto queue = loop.makeSerialQueue("brisvale.test");
        std::promise<void> started;
        queue->post([&] {
            started.set_value();
            // Widens the window in which the release below finds this item running.
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        queue->post([&] { laterRan = true; });
        // Without this wait the release could come before the first item starts, and that item
        // would be dropped instead of waited for.
        started.get_future().wait();
        queue.reset();
        EXPECT_TRUE(finished);

        // Released by its own work, it does not wait for that work.
        releaseInItsOwnWork(loop.makeSerialQueue("brisvale.self"));
    }
    EXPECT_FALSE(laterRan);
}

TEST(Async, AwaitsACompletionCalledFromAnotherThread) {
    std::thread completer;
    const int answer = testing::runAwaitable(awaitCompletion<int>([&](std::function<void(int)> done) {
        // The thread keeps its own copy of the completion and calls it after a pause, so that the
        // await is likely to be suspended by then. The thread object lives outside the awaitable
        // and is joined once the answer is in.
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
