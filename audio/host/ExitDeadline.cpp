#include "host/ExitDeadline.h"

#include "protocol/Emit.h"
#include "runtime/Scheduler.h"

#include <atomic>
#include <unistd.h>

namespace brisvale::host {

using namespace brisvale::protocol;

namespace {

// Ends the process, unless final output is still under way for a host that
// takes it: then it looks again shortly, until the limit.
void endAtDeadline(runtime::Queue& queue, std::chrono::milliseconds sinceStop) {
    static constexpr std::chrono::milliseconds kLookAgain{100};
    // The output lock comes free within the grace unless a writer is stuck on
    // a host that stopped reading.
    const bool hostReads = outputLock().try_lock_for(kLineInProgressGrace);
    if (hostReads && finalOutputHeld() && sinceStop + kLookAgain < kFinalOutputLimit) {
        outputLock().unlock();
        queue.postAfter(kLookAgain, [&queue, sinceStop] { endAtDeadline(queue, sinceStop + kLookAgain); });
        return;
    }
    ::_exit(errorWasEmitted() ? 1 : 0);
}

}  // namespace

void armExitDeadline(runtime::Queue& queue) noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    try {
        queue.postAfter(kStopGrace, [&queue] { endAtDeadline(queue, kStopGrace); });
    } catch (...) {
        // No memory to spare: the stop goes on without its deadline.
    }
}

}  // namespace brisvale::host
