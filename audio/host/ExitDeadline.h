// Once a capture process has decided to stop, it ends within a bound even when
// its host no longer reads standard output: a writer blocked in emit() holds
// the output lock, and the components waiting behind it would hold the stop
// back for as long as the host stalls.
//
// The final events are written if the pipe takes them before the deadline.
// At the deadline the process takes the output lock, so that no line begins
// after it and a line being written to a host that reads is finished, and
// exits with the status it would have had (1 once an "error" was emitted,
// else 0). If the lock is not free soon after, the writer is stuck on a host
// that stopped reading: the process exits all the same and cuts that line.
#pragma once

#include "runtime/Scheduler.h"

#include <chrono>

namespace brisvale::host {

// From the stop decision to the deadline, and how long the deadline then waits
// for a line in progress. Together they keep the promise to the host of an
// exit within 2 s of its stop request.
inline constexpr std::chrono::milliseconds kStopGrace{1300};
inline constexpr std::chrono::milliseconds kLineInProgressGrace{400};
// While a FinalOutputHold is held (the recogniser decodes what was captured
// before the stop) and the host takes the output, the deadline waits, up to
// this long after the stop decision, or after the latest hold began if that
// was later. Work that holds the output ends by a shorter limit of its own
// (RecognitionLane::kStopDrainLimit), so its outcome, the last text or the
// report of what was left, goes out even when the capture was slow to stop.
// A host that has stopped reading shows by a line that cannot be written:
// the deadline then ends the process as above.
inline constexpr std::chrono::milliseconds kFinalOutputLimit{16000};

struct ExitDeadlineTimes {
    std::chrono::milliseconds stopGrace = kStopGrace;
    std::chrono::milliseconds lineInProgressGrace = kLineInProgressGrace;
    std::chrono::milliseconds finalOutputLimit = kFinalOutputLimit;
};

// Starts the deadline on the first call, on the queue, which nothing else may
// hold up (the event loop's signal queue) and which lives until the process
// ends; later calls do nothing. Safe from any thread; never blocks. Tests
// give shorter times.
void armExitDeadline(runtime::Queue& queue, ExitDeadlineTimes times = {}) noexcept;

}  // namespace brisvale::host
