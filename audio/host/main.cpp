#include "host/Main.h"

#include <csignal>
#include <sys/prctl.h>

namespace {

// SIGTERM and SIGINT are held back before any constructor runs. The program
// the host starts (brisvale-audio, Front.cpp) held them already before the
// loader mapped this program's libraries; this repeats it for a helper started
// directly. The capture mode takes them on a thread of its own; the one-shot
// modes let them go.
void holdStopSignals(int, char**, char**) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

}  // namespace

__attribute__((section(".preinit_array"), used)) static void (*const holdStopSignalsFirst)(int, char**, char**) =
    holdStopSignals;

int main(int argc, char** argv) {
    // The name the host started: ps, top and the threads made later (until
    // they name themselves) show brisvale-audio, not this file's name.
    prctl(PR_SET_NAME, "brisvale-audio");
    return brisvale::host::Main::main(argc, argv);
}
