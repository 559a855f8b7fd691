#include "host/Main.h"

#include <csignal>

namespace {

// SIGTERM and SIGINT are held back from the program's first instruction: the
// dynamic loader runs this before any constructor, so a host that stops a
// helper right after starting it never kills it by the signal. The capture
// mode takes them on a thread of its own; the one-shot modes let them go.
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

int main(int argc, char** argv) { return brisvale::host::Main::main(argc, argv); }
