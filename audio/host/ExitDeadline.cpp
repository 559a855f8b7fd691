#include "host/ExitDeadline.h"

#include "protocol/Emit.h"
#include "runtime/Scheduler.h"

#include <atomic>
#include <unistd.h>

namespace brisvale::host {

using namespace brisvale::protocol;

namespace {

std::shared_ptr<runtime::Queue>& deadlineQueue() {
    static auto* queue = new std::shared_ptr<runtime::Queue>();
    return *queue;
}

// Ends the process, unless final output is still under way for a host that
// takes it: then it looks again shortly, until the limit.
void endAtDeadline(std::chrono::milliseconds sinceStop) {
    static constexpr std::chrono::milliseconds kLookAgain{100};
    // The output lock comes free within the grace unless a writer is stuck on
    // a host that stopped reading.
    const bool hostReads = outputLock().try_lock_for(kLineInProgressGrace);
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
