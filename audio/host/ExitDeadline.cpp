#include "host/ExitDeadline.h"

#include "host/Emit.h"

#include <atomic>
#include <thread>
#include <unistd.h>

namespace brisvale::host {

void armExitDeadline() noexcept {
    static std::atomic<bool> armed{false};
    if (armed.exchange(true)) return;
    try {
        std::thread([] {
            std::this_thread::sleep_for(kStopGrace);
            // Not exitProcess(): the output lock may belong to a writer that
            // will never return. A line it had begun is cut, which only happens
            // when the host has stopped reading.
            ::_exit(errorWasEmitted() ? 1 : 0);
        }).detach();
    } catch (...) {
        // No thread to spare: the stop goes on without its deadline.
    }
}

}  // namespace brisvale::host
