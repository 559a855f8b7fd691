// The CPU time of a process or of its named threads, for the helper benchmarks.
#pragma once

#include "support/SpeechFixture.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace brisvale::bench {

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

}  // namespace brisvale::bench
