#include "ReadingProcess.h"

#include "FileDescriptor.h"
#include "MemoryBudget.h"
#include "ProcessStreams.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace brisvale::context {

namespace {

#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow memory is private writable memory of terabytes.
constexpr bool canLimitMemory = false;
#else
constexpr bool canLimitMemory = true;
#endif

// In the child: the limit, no core file, and an end together with the parent.
void boundChild(std::size_t memoryLimit) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    if (!canLimitMemory) return;
    rlimit data{};
    if (::getrlimit(RLIMIT_DATA, &data) != 0) return;
    const auto limit = static_cast<rlim_t>(memoryLimit);
    if (data.rlim_cur == RLIM_INFINITY || data.rlim_cur > limit) data.rlim_cur = limit;
    if (data.rlim_max != RLIM_INFINITY && data.rlim_cur > data.rlim_max) data.rlim_cur = data.rlim_max;
    ::setrlimit(RLIMIT_DATA, &data);
}

// Reads both pipes to their ends.
void collect(int outFd, int errFd, std::string& out, std::string& err) {
    pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* targets[2] = {&out, &err};
    int open = 2;
    char buffer[1 << 16];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            targets[i]->append(buffer, static_cast<std::size_t>(n));
        }
    }
}

bool isClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

int ReadingProcess::run(const std::function<int()>& read, std::size_t memoryLimit) {
    // A host that stops reading makes the write fail instead of killing us.
    std::signal(SIGPIPE, SIG_IGN);
    // Nothing can reach a host that closed standard output before the start:
    // the run fails as a write there would.
    if (isClosed(STDOUT_FILENO)) return 1;
    // A standard stream the host closed would lend its number to a pipe below,
    // which the child then closes as a spare end: /dev/null holds it instead.
    for (const int fd : {STDIN_FILENO, STDERR_FILENO}) {
        if (isClosed(fd)) pointAtNull(fd);
    }
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0) return read();
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(outPipe[0]);
        ::close(outPipe[1]);
        return read();
    }
    FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]), errRead(errPipe[0]), errWrite(errPipe[1]);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return read();  // no process to spare: read here, unbounded
    if (child == 0) {
        ::dup2(outWrite.get(), STDOUT_FILENO);
        ::dup2(errWrite.get(), STDERR_FILENO);
        outRead = FileDescriptor();
        outWrite = FileDescriptor();
        errRead = FileDescriptor();
        errWrite = FileDescriptor();
        boundChild(memoryLimit);
        if (::getppid() != parent) ::_exit(1);  // the parent is gone already
        std::exit(read());
    }
    outWrite = FileDescriptor();
    errWrite = FileDescriptor();
    std::string out, err;
    collect(outRead.get(), errRead.get(), out, err);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const bool exited = WIFEXITED(status);
    if (exited && WEXITSTATUS(status) == 0 && err.empty()) return writeAll(STDOUT_FILENO, out) ? 0 : 1;
    // A failure line of the child's own is passed on unchanged; anything else
    // means the child could not finish within its memory.
    const bool reported = exited && WEXITSTATUS(status) != 0 && !err.empty() && err.back() == '\n' &&
                          err.find('\n') == err.size() - 1;
    writeAll(STDERR_FILENO, reported ? err : std::string("Could not read context: ") + notEnoughMemory + "\n");
    return 1;
}

}  // namespace brisvale::context
