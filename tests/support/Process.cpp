/*
 * Starts a child process on three pipes, then feeds, reads, signals and reaps it. Standard output
 * passes through fill() into buffer_; readLine() cuts lines from there, readEvent() and
 * waitForEvent() build on readLine(), and readRemainingOutput() takes what is left, so output
 * handed out by one call is gone for the others. Standard error is collected only by readStderr(),
 * which blocks until the child's end closes. runToEnd() combines these calls into one complete
 * run.
 */
#include "support/Process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace brisvale::testing {

namespace {
using Clock = std::chrono::steady_clock;

// Resetting to -1 makes a second close do nothing, and a negative stdout_ is how the readers know
// that the output has ended.
void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Has no timeout: it returns at end of file, once no process holds the write end, or at a read
// error other than EINTR, with the text read until then.
std::string drain(int fd) {
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return text;
}
}  // namespace

Process::Process(std::vector<std::string> arguments, Options options) {
    // A child that exits before the test writes to it must fail the test with its
    // output, not kill the test runner with SIGPIPE.
    static const bool ignoringBrokenPipes = [] { return std::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
    (void)ignoringBrokenPipes;
    int in[2], out[2], err[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own input open and never see its end. The copies that dup2 makes on 0, 1 and 2 don't carry
    // the flag, so they survive the exec.
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    for (const auto& extra : options.environment) environment.push_back(extra);
    std::vector<char*> envp;
    // Pointers are taken only once the vector is complete, because growing it can move the
    // strings.
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    // Children start with default signal handling, whatever the test runner set.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so without this entry the child would inherit
    // the SIGPIPE setting made above.
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    const int result = ::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends had to be closed here first: reads of out[0] and err[0] report end of file
    // only when no write end is left open.
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // posix_spawn returns the error number instead of setting errno.
    if (result != 0) throw std::runtime_error(std::string("spawn: ") + std::strerror(result));
    if (options.closeStdinAtStart) closeStdin();
}

Process::~Process() {
    // A set status_ means that wait() has already reaped the child, and its pid may since belong
    // to another process.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    closeFd(stdin_);
    closeFd(stdout_);
    closeFd(stderr_);
}

// Blocks while the pipe is full and continues after partial writes. A write error drops the
// remaining bytes without telling the caller.
void Process::write(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(stdin_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;  // the process closed its input
        done += static_cast<std::size_t>(n);
    }
}

void Process::closeStdin() { closeFd(stdin_); }
void Process::closeStdout() { closeFd(stdout_); }

bool Process::waitUntilOutputPipeFull(std::chrono::milliseconds timeout) {
    // The kernel names where a blocked thread sleeps; a writer into a full pipe
    // sleeps in pipe_write (anon_pipe_write on newer kernels). The program
    // writes no other pipe than its standard output.
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        std::error_code error;
        // With the error code, a directory that can't be opened gives an empty loop instead of an
        // exception, and polling goes on to the deadline.
        for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
            std::ifstream wchan(task.path() / "wchan");
            std::string where;
            if (std::getline(wchan, where) && where.find("pipe_write") != std::string::npos) return true;
        }
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}
void Process::signal(int number) { ::kill(pid_, number); }

// Makes one poll and at most one read. False can mean a timeout, an interrupted poll, an end or an
// error; only end and read errors close stdout_, so callers check that and their own deadline.
bool Process::fill(std::chrono::milliseconds timeout) {
    if (stdout_ < 0) return false;
    pollfd descriptor{stdout_, POLLIN, 0};
    int ready = ::poll(&descriptor, 1, static_cast<int>(timeout.count()));
    if (ready <= 0) return false;
    char chunk[65536];
    ssize_t n = ::read(stdout_, chunk, sizeof chunk);
    if (n <= 0) {
        closeFd(stdout_);
        return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> Process::readLine(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Searching the buffer before checking the time returns lines already received even with a
        // zero timeout or after the output closed. From "a\nb" it returns "a"; "b" waits for its
        // line feed or for readRemainingOutput().
        auto newline = buffer_.find('\n');
        if (newline != std::string::npos) {
            std::string line = buffer_.substr(0, newline);
            buffer_.erase(0, newline + 1);
            lines_.push_back(line);
            return line;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0 || stdout_ < 0) return std::nullopt;
        fill(left);
    }
}

std::optional<nlohmann::json> Process::readEvent(std::chrono::milliseconds timeout) {
    auto line = readLine(timeout);
    if (!line) return std::nullopt;
    try {
        return nlohmann::json::parse(*line);
    } catch (const std::exception& error) {
        ADD_FAILURE() << "not a JSON line: " << *line;
        return std::nullopt;
    }
}

std::optional<nlohmann::json> Process::waitForEvent(const std::string& type, std::chrono::milliseconds timeout) {
    return waitForEvent([&type](const nlohmann::json& event) { return event.value("type", "") == type; }, timeout);
}

std::optional<nlohmann::json> Process::waitForEvent(const std::function<bool(const nlohmann::json&)>& wanted,
                                                    std::chrono::milliseconds timeout) {
    // One deadline covers all events together. Events that don't match are consumed and afterwards
    // found only in lines().
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto event = readEvent(left);
        if (!event) return std::nullopt;
        if (wanted(*event)) return event;
    }
}

std::string Process::readRemainingOutput(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (stdout_ >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        fill(left);
    }
    std::string rest;
    // Also reached on timeout, with whatever arrived by then. This text isn't added to lines_.
    rest.swap(buffer_);
    return rest;
}

std::string Process::readStderr() {
    if (stderr_ >= 0) {
        stderrText_ += drain(stderr_);
        closeFd(stderr_);
    }
    return stderrText_;
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Exit code 3 gives 3, death by SIGKILL (9) gives -9. The value is kept because a
            // child can be reaped only once.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
            return status_;
        }
        if (Clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

Completed runToEnd(const std::vector<std::string>& arguments, const std::string& input,
                   std::chrono::milliseconds timeout, const std::vector<std::string>& environment) {
    Process process(arguments, Process::Options{environment, false});
    // Input is written on its own thread while this one reads: with large input and output, both
    // pipes could fill and each side would wait for the other.
    std::thread writer([&] {
        process.write(input);
        process.closeStdin();
    });
    Completed completed;
    completed.out = process.readRemainingOutput(timeout);
    writer.join();
    auto status = process.wait(timeout);
    // -1000 marks a timeout; it lies outside the exit codes (0 to 255) and the negated signal
    // numbers.
    completed.status = status.value_or(-1000);
    completed.err = process.readStderr();
    return completed;
}

std::vector<nlohmann::json> parseEvents(const std::string& output) {
    std::vector<nlohmann::json> events;
    std::size_t start = 0;
    while (start < output.size()) {
        auto end = output.find('\n', start);
        // A last line without a line feed is parsed too, while a final line feed adds no empty
        // event. A line that isn't JSON fails the test but the later ones are still parsed.
        if (end == std::string::npos) end = output.size();
        try {
            events.push_back(nlohmann::json::parse(output.substr(start, end - start)));
        } catch (const std::exception&) {
            ADD_FAILURE() << "not a JSON line: " << output.substr(start, end - start);
        }
        start = end + 1;
    }
    return events;
}

}  // namespace brisvale::testing
