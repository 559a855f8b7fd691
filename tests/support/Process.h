// Drives a program as the host does: its own pipes for standard input, output
// and error, lines written and read, signals, exit status.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace brisvale::testing {

class Process {
public:
    struct Options {
        std::vector<std::string> environment;  // extra NAME=value entries
        bool closeStdinAtStart = false;
    };
    explicit Process(std::vector<std::string> arguments) : Process(std::move(arguments), Options{}) {}
    Process(std::vector<std::string> arguments, Options options);
    ~Process();  // kills the process if it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    void write(const std::string& bytes);
    void closeStdin();
    void closeStdout();  // the host stops reading
    // While the test reads nothing: waits until the program's writes have filled
    // the standard output pipe and one of its threads blocks writing; false after the timeout.
    bool waitUntilOutputPipeFull(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void signal(int number);

    // The next line of standard output without its line feed; none at end or
    // after the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The next line parsed as JSON (fails the test when it is not JSON).
    std::optional<nlohmann::json> readEvent(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads events until one of the type arrives; returns it, or none.
    std::optional<nlohmann::json> waitForEvent(const std::string& type,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Reads events until one that the predicate wants arrives; returns it, or none.
    std::optional<nlohmann::json> waitForEvent(const std::function<bool(const nlohmann::json&)>& wanted,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Everything left on standard output until it closes.
    std::string readRemainingOutput(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string readStderr();  // after exit: everything written to standard error

    // Exit status, or -signal when killed by a signal; none after the timeout.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));

    // Lines read so far (all of them, in order).
    const std::vector<std::string>& lines() const { return lines_; }

private:
    bool fill(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    int stderr_ = -1;
    std::string buffer_;
    std::string stderrText_;
    std::vector<std::string> lines_;
    std::optional<int> status_;
};

// Runs a program to its end with the given standard input; returns status,
// standard output and standard error.
struct Completed {
    int status = -1;
    std::string out;
    std::string err;
};
Completed runToEnd(const std::vector<std::string>& arguments, const std::string& input = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(60),
                   const std::vector<std::string>& environment = {});

// Splits output into lines and parses each as JSON.
std::vector<nlohmann::json> parseEvents(const std::string& output);

}  // namespace brisvale::testing
