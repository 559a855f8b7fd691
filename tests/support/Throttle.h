// Holds a process back as a busy machine would: it runs `share` of every
// 100 ms (SIGCONT), and is stopped (SIGSTOP) the rest, until released.
#pragma once

#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/types.h>
#include <thread>

namespace brisvale::testing {

class Throttle {
public:
    Throttle(pid_t pid, double share)
        : thread_([this, pid, share] {
              const auto running = std::chrono::duration<double>(0.1 * share);
              const auto stopped = std::chrono::duration<double>(0.1 * (1 - share));
              while (!done_) {
                  ::kill(pid, SIGSTOP);
                  std::this_thread::sleep_for(stopped);
                  ::kill(pid, SIGCONT);
                  std::this_thread::sleep_for(running);
              }
          }) {}
    ~Throttle() { release(); }
    Throttle(const Throttle&) = delete;
    Throttle& operator=(const Throttle&) = delete;
    void release() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace brisvale::testing
