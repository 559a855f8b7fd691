#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace brisvale::testing {

// Peak resident memory of a running process in KiB (VmHWM), or -1.
inline long peakResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmHWM:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// CPU seconds of a process, or of its threads with the given name.
inline double cpuSeconds(pid_t pid, const std::string& threadName = {}) {
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    const auto statTimes = [&](const std::filesystem::path& stat) {
        std::ifstream file(stat);
        std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) return 0.0;
        std::istringstream fields(text.substr(close + 2));
        std::string field;
        double total = 0;
        for (int index = 3; fields >> field; ++index) {
            if (index == 14 || index == 15) total += std::stod(field);  // utime, stime
            if (index == 15) break;
        }
        return total / tick;
    };
    const std::filesystem::path proc = "/proc/" + std::to_string(pid);
    if (threadName.empty()) return statTimes(proc / "stat");
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator(proc / "task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == threadName) total += statTimes(task.path() / "stat");
    }
    return total;
}

// Whether the process has a handler installed for the signal (SigCgt).
inline bool catchesSignal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "SigCgt:") {
            std::string mask;
            status >> mask;
            return (std::stoull(mask, nullptr, 16) >> (signal - 1)) & 1u;
        }
        status.ignore(4096, '\n');
    }
    return false;
}

// Waits until the process catches the signal, so that sending it tests the
// program's handling rather than how fast it starts; false after the timeout.
inline bool waitUntilCatches(pid_t pid, int signal, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!catchesSignal(pid, signal)) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Sanitizer builds use far more memory by design: bounds are shown in the normal build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMeasuresMemory = false;
#else
inline constexpr bool kMeasuresMemory = true;
#endif

}  // namespace brisvale::testing
