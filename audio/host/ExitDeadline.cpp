#include "host/ExitDeadline.h"

#include "consumers/RecognitionLane.h"
#include "protocol/Emit.h"
#include "runtime/Scheduler.h"

#include <atomic>
#include <unistd.h>

namespace brisvale::host {

using namespace brisvale::protocol;

namespace {

// A stop's decoding reports what it could not finish when its own limit runs
// out; that report needs time to go out before the exit.
static_assert(consumers::RecognitionLane::kStopDrainLimit + std::chrono::seconds(1) <= kFinalOutputLimit);

// Ends the process, unless final output is still under way for a host that
// takes it: then it looks again shortly, until the limit from the stop
// (counted in looks, which a busy machine spaces further apart) and from the
// latest hold have both passed.
void endAtDeadline(runtime::Queue& queue, std::chrono::milliseconds sinceStop, ExitDeadlineTimes times) {
    static constexpr std::chrono::milliseconds kLookAgain{100};
    // The output lock comes free within the grace unless a writer is stuck on
    // a host that stopped reading.
    const bool hostReads = outputLock().try_lock_for(times.lineInProgressGrace);
    const bool withinLimit =
        sinceStop + kLookAgain < times.finalOutputLimit ||
        std::chrono::steady_clock::now() + kLookAgain < latestFinalOutputHoldStart() + times.finalOutputLimit;
    if (hostReads && finalOutputHeld() && withinLimit) {
        outputLock().unlock();
        queue.postAfter(kLookAgain, [&queue, sinceStop, times] { endAtDeadline(queue, sinceStop + kLookAgain, times); });
        return;
    }
    ::_exit(errorWasEmitted() ? 1 : 0);
}

}  // namespace

void armExitDeadline(runtime::Queue& queue, ExitDeadlineTimes times) noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    try {
        queue.postAfter(times.stopGrace, [&queue, times] { endAtDeadline(queue, times.stopGrace, times); });
    } catch (...) {
        // No memory to spare: the stop goes on without its deadline.
    }
}

}  // namespace brisvale::host
