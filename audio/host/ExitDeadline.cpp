#include "host/ExitDeadline.h"

#include "host/protocol/Emit.h"

#include <atomic>
#include <thread>
#include <unistd.h>

namespace brisvale::host {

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

}  // namespace

void armExitDeadline() noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    try {
        std::thread([] {
            std::this_thread::sleep_for(kStopGrace);
            takeOutputLockWithin(kLineInProgressGrace);
            ::_exit(errorWasEmitted() ? 1 : 0);
        }).detach();
    } catch (...) {
        // No thread to spare: the stop goes on without its deadline.
    }
}

}  // namespace brisvale::host
