// brisvale-audio as the host starts it: a small program that links the C
// library alone, so that the dynamic loader is done with it in a fraction of
// a millisecond. It holds back SIGTERM and SIGINT, then replaces itself with
// the helper proper (brisvale-audio-helper), whose many libraries take tens of
// milliseconds to load on a busy machine. The blocked mask and any signal that
// arrives in between survive execve, so a host that stops the helper right
// after starting it gets a graceful stop instead of a killed process: the
// helper lets the signals in only once it listens for them (or, in its
// one-shot modes, once it is ready to end by them as any program does).
//
// The helper is looked for at fixed places only, never through PATH or the
// arguments: beside this program (a build tree), else in the folder of the
// installed modules.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#ifndef BRISVALE_HELPER_DIR
#error "BRISVALE_HELPER_DIR: the folder of the installed helper"
#endif

namespace {

constexpr char kHelperFile[] = "brisvale-audio-helper";

void holdStopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigprocmask(SIG_BLOCK, &signals, nullptr);
}

// The helper beside this program, in `path`; false when this program's own
// path cannot be read or the result would not fit.
bool helperBesideThisProgram(char (&path)[PATH_MAX]) {
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) return false;
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    if (!slash) return false;
    const std::size_t folder = static_cast<std::size_t>(slash - path) + 1;
    if (folder + sizeof kHelperFile > sizeof path) return false;
    std::memcpy(slash + 1, kHelperFile, sizeof kHelperFile);
    return true;
}

}  // namespace

int main(int, char** argv) {
    holdStopSignals();
    char beside[PATH_MAX];
    int besideError = ENOENT;
    if (helperBesideThisProgram(beside)) {
        execv(beside, argv);
        besideError = errno;
    }
    static constexpr char installed[] = BRISVALE_HELPER_DIR "/brisvale-audio-helper";
    execv(installed, argv);
    // Neither could be started: name the one that exists, else the installed one.
    const bool besideExists = besideError != ENOENT;
    std::fprintf(stderr, "brisvale-audio: cannot start %s: %s\n", besideExists ? beside : installed,
                 std::strerror(besideExists ? besideError : errno));
    return 127;
}
