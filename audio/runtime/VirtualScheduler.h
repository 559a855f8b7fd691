// A deterministic scheduler for tests: one virtual timeline shared by the main
// queue and every serial queue. Nothing runs until the test advances the clock;
// then due items run on the test's thread in order of due time, then posting
// order. Posting from other threads is safe. Spawned operations (on the main
// queue or not) run on the test's thread too, whenever it advances the clock,
// before each due item and after the last.
#pragma once

#include "runtime/Scheduler.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

namespace brisvale::runtime {

class VirtualScheduler final : public Scheduler {
public:
    // Starts at a non-zero uptime, as a real machine's clock would.
    explicit VirtualScheduler(Duration start = std::chrono::seconds(1000));
    ~VirtualScheduler() override;

    Duration uptime() const override;
    Queue& mainQueue() override;
    std::shared_ptr<Queue> makeSerialQueue(std::string label) override;
    void spawn(Async<> operation, Completion done = nullptr) override;
    void spawnOnMainQueue(Async<> operation, Completion done = nullptr) override;

    // Runs everything due up to now + by, moving the clock to each item's time,
    // and leaves the clock at now + by.
    void advance(Duration by);
    // Runs everything due now, including work that it posts for now.
    void runUntilIdle() { advance(Duration::zero()); }
    // Items waiting to run (cancelled ones included until they come due).
    std::size_t pendingCount() const;

private:
    class VirtualQueue;
    friend class VirtualQueue;
    struct Item {
        std::function<void()> work;
        WorkHandle handle;
        Duration period;
    };
    WorkHandle add(Duration delay, Duration period, std::function<void()> work);

    mutable std::mutex mutex_;
    Duration now_;
    std::uint64_t sequence_ = 0;
    std::multimap<std::pair<Duration, std::uint64_t>, Item> items_;
    std::unique_ptr<VirtualQueue> main_;
    // Served only by advance(); never runs out of work, so polling never stops it.
    asio::io_context operations_;
    asio::executor_work_guard<asio::io_context::executor_type> keepOperations_{operations_.get_executor()};
};

}  // namespace brisvale::runtime
