#include "host/Emit.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <unistd.h>

namespace brisvale::host {

namespace {
std::atomic<int> outputDescriptor{STDOUT_FILENO};
// Guarded by outputLock.
std::function<void(const std::string&)>& testSink() {
    static auto* sink = new std::function<void(const std::string&)>;
    return *sink;
}
}  // namespace

std::mutex& outputLock() {
    // A function-local static is created exactly once, even when first uses race,
    // and deliberately never destroyed: other threads may still emit at exit.
    static auto* lock = new std::mutex;
    return *lock;
}

void setOutputDescriptorForTesting(int fd) { outputDescriptor.store(fd); }

void setEventSinkForTesting(std::function<void(const std::string& line)> sink) {
    std::lock_guard lock(outputLock());
    testSink() = std::move(sink);
}

bool writeAll(int fd, const char* bytes, std::size_t size) noexcept {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A non-blocking pipe from the host: wait for room rather than cut the line.
                pollfd waitFor{fd, POLLOUT, 0};
                if (::poll(&waitFor, 1, -1) < 0 && errno != EINTR) return false;
                continue;
            }
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

std::string serialize(const Event& event) noexcept {
    try {
        // strict: text that is not valid UTF-8 makes the event unserialisable.
        return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (...) {
        return {};
    }
}

void emit(const Event& event) noexcept {
    std::string line = serialize(event);
    if (line.empty()) return;
    try {
        line.push_back('\n');
    } catch (...) {
        return;
    }
    std::lock_guard lock(outputLock());
    if (auto& sink = testSink()) {
        line.pop_back();
        sink(line);
        return;
    }
    const int fd = outputDescriptor.load();
    if (!writeAll(fd, line.data(), line.size()) && errno == EPIPE) {
        // The host closed our standard output: no one will read another event.
        // End now, holding the lock, so that no later line is even begun.
        ::_exit(1);
    }
}

}  // namespace brisvale::host
