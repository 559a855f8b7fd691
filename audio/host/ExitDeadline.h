// Once a capture process has decided to stop, it ends within a bound even when
// its host no longer reads standard output: a writer blocked in emit() holds
// the output lock, and the components waiting behind it would hold the stop
// back for as long as the host stalls.
//
// The final events are written if the pipe takes them before the deadline;
// otherwise the process exits at the deadline, without waiting for any lock,
// with the status it would have had (1 once an "error" was emitted, else 0).
#pragma once

#include <chrono>

namespace brisvale::host {

// Time from the stop decision to the forced exit. The host is promised an
// exit within 2 s of its stop request.
inline constexpr std::chrono::milliseconds kStopGrace{1500};

// Starts the deadline on the first call; later calls do nothing. Safe from any
// thread; never blocks.
void armExitDeadline() noexcept;

}  // namespace brisvale::host
