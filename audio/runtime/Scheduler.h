// The runtime seam: serial queues, cancellable delayed work, repeating timers and
// a monotonic clock. Everything time-based in brisvale-audio goes through these
// interfaces, so tests can run 45 s of timers on a VirtualScheduler in microseconds.
//
// Asynchronous operations (runtime::Async coroutines) are started through the
// scheduler too: nothing else needs to know what executes them.
//
// Threading rule: every Queue runs its work one item at a time, in order of due
// time (posting order for equal times). Handles may be cancelled from any thread;
// a cancelled item that has not started yet never runs.
#pragma once

#include "runtime/Async.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace brisvale::runtime {

using Duration = std::chrono::microseconds;

// Handle to delayed work or a repeating timer. Copies share the same item.
class WorkHandle {
public:
    WorkHandle() = default;
    static WorkHandle make() { return WorkHandle(std::make_shared<std::atomic<bool>>(false)); }

    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }
    bool isCancelled() const { return !cancelled_ || cancelled_->load(); }

private:
    explicit WorkHandle(std::shared_ptr<std::atomic<bool>> flag) : cancelled_(std::move(flag)) {}
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class Queue {
public:
    virtual ~Queue() = default;
    virtual const std::string& label() const = 0;
    // Runs work as soon as the queue gets to it.
    virtual void post(std::function<void()> work) = 0;
    // Runs work after delay unless the handle is cancelled first.
    virtual WorkHandle postAfter(Duration delay, std::function<void()> work) = 0;
    // Runs tick at once and then every period until the handle is cancelled.
    virtual WorkHandle repeat(Duration period, std::function<void()> tick) = 0;
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Time since an arbitrary fixed origin; never goes backwards.
    virtual Duration uptime() const = 0;
    // The queue served by the program's main thread.
    virtual Queue& mainQueue() = 0;
    // A new serial queue with its own label.
    virtual std::shared_ptr<Queue> makeSerialQueue(std::string label) = 0;

    // Called once with the failure of an operation, or null when it finished.
    using Completion = std::function<void(std::exception_ptr)>;
    // Starts an operation where it may wait without blocking the main thread,
    // an audio thread or the standard-input reader; it resumes there after
    // each wait. done (optional) is called there at its end.
    virtual void spawn(Async<> operation, Completion done = nullptr) = 0;
    // Starts an operation on the main queue; it resumes there after each wait.
    virtual void spawnOnMainQueue(Async<> operation, Completion done = nullptr) = 0;
};

// A serial queue with a thread of its own named after label (the kernel keeps
// 15 bytes of it: labels differ within them), for work that blocks for long (a
// decoder, a read of standard input), which would hold a scheduler's worker
// from everything else.
// Queued work that has not started when the last reference goes is dropped; a
// queue released from its own work lets its thread end by itself.
std::shared_ptr<Queue> makeThreadQueue(std::string label);

inline double seconds(Duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace brisvale::runtime
