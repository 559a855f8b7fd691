#include "host/ExitDeadline.h"

#include "protocol/Emit.h"
#include "runtime/Scheduler.h"

#include <atomic>
#include <thread>
#include <unistd.h>

namespace brisvale::host {

using namespace brisvale::protocol;

namespace {

// The output lock if it comes free within the grace; false if a writer keeps it.
bool takeOutputLockWithin(std::chrono::milliseconds grace) {
    constexpr std::chrono::milliseconds kStep{5};
    for (auto waited = std::chrono::milliseconds::zero(); waited < grace; waited += kStep) {
        if (outputLock().try_lock()) return true;
        std::this_thread::sleep_for(kStep);
    }
    return outputLock().try_lock();
}

std::shared_ptr<runtime::Queue>& deadlineQueue() {
    static auto* queue = new std::shared_ptr<runtime::Queue>();
    return *queue;
}

// Ends the process, unless final output is still under way for a host that
// takes it: then it looks again shortly, until the limit.
void endAtDeadline(std::chrono::milliseconds sinceStop) {
    static constexpr std::chrono::milliseconds kLookAgain{100};
    const bool hostReads = takeOutputLockWithin(kLineInProgressGrace);
    if (hostReads && finalOutputHeld() && sinceStop + kLookAgain < kFinalOutputLimit && deadlineQueue()) {
        outputLock().unlock();
        deadlineQueue()->postAfter(kLookAgain, [sinceStop] { endAtDeadline(sinceStop + kLookAgain); });
        return;
    }
    ::_exit(errorWasEmitted() ? 1 : 0);
}

}  // namespace

void armExitDeadline() noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    try {
        // A queue of its own, so that nothing else can hold the deadline up. It
        // is never released: the process ends first.
        deadlineQueue() = runtime::makeThreadQueue("bv-exit-timer");
        deadlineQueue()->postAfter(kStopGrace, [] { endAtDeadline(kStopGrace); });
    } catch (...) {
        // No thread to spare: the stop goes on without its deadline.
    }
}

}  // namespace brisvale::host
