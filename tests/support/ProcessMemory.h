#pragma once

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <sys/types.h>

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
