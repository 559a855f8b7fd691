/*
 * Keeps queued work in one map ordered by due time and sequence number, which advance() drains on
 * the calling thread while it moves the clock. The main queue and the serial queues only forward
 * to add(), so one order covers them together. Coroutines live apart in an io_context that
 * advance() polls before it looks for the next item, so what they post for now still runs in the
 * same call.
 */
#include "runtime/VirtualScheduler.h"

#include <asio/co_spawn.hpp>

namespace brisvale::runtime {

class VirtualScheduler::VirtualQueue final : public Queue {
public:
    VirtualQueue(VirtualScheduler& owner, std::string label) : owner_(owner), label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    void post(std::function<void()> work) override { owner_.add(Duration::zero(), Duration::zero(), std::move(work)); }
    WorkHandle postAfter(Duration delay, std::function<void()> work) override {
        return owner_.add(delay, Duration::zero(), std::move(work));
    }
    WorkHandle repeat(Duration period, std::function<void()> tick) override {
        return owner_.add(Duration::zero(), period, std::move(tick));
    }

private:
    VirtualScheduler& owner_;
    std::string label_;
};

VirtualScheduler::VirtualScheduler(Duration start)
    : now_(start), main_(std::make_unique<VirtualQueue>(*this, "main")) {}

VirtualScheduler::~VirtualScheduler() = default;

Duration VirtualScheduler::uptime() const {
    std::lock_guard lock(mutex_);
    return now_;
}

Queue& VirtualScheduler::mainQueue() { return *main_; }

std::shared_ptr<Queue> VirtualScheduler::makeSerialQueue(std::string label) {
    return std::make_shared<VirtualQueue>(*this, std::move(label));
}

void VirtualScheduler::spawn(Async<> operation, Completion done) {
    asio::co_spawn(operations_, std::move(operation), [done = std::move(done)](std::exception_ptr failure) {
        if (done) done(failure);
    });
}

void VirtualScheduler::spawnOnMainQueue(Async<> operation, Completion done) {
    spawn(std::move(operation), std::move(done));
}

WorkHandle VirtualScheduler::add(Duration delay, Duration period, std::function<void()> work) {
    WorkHandle handle = WorkHandle::make();
    std::lock_guard lock(mutex_);
    if (delay < Duration::zero()) delay = Duration::zero();
    // The sequence number breaks ties between equal due times in favour of the earlier post. Work
    // posted by a running item with no delay is due at that item's time, so the current advance()
    // reaches it.
    items_.emplace(std::pair(now_ + delay, sequence_++), Item{std::move(work), handle, period});
    return handle;
}

void VirtualScheduler::advance(Duration by) {
    std::unique_lock lock(mutex_);
    const Duration end = now_ + by;
    for (;;) {
        // The mutex is free while coroutines and items run, because they may post or call
        // uptime(), which lock it too.
        lock.unlock();
        operations_.poll();
        lock.lock();
        if (items_.empty() || items_.begin()->first.first > end) break;
        auto node = items_.extract(items_.begin());
        now_ = node.key().first;
        Item item = std::move(node.mapped());
        if (item.handle.isCancelled()) continue;
        lock.unlock();
        item.work();
        lock.lock();
        if (item.period > Duration::zero() && !item.handle.isCancelled()) {
            // Counts from the due time: with a 20 ms period, advance(50 ms) ticks at 0, 20 and 40
            // ms and leaves 60 ms pending.
            items_.emplace(std::pair(node.key().first + item.period, sequence_++), std::move(item));
        }
    }
    now_ = end;
}

std::size_t VirtualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace brisvale::runtime
