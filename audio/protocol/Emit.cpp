#include "protocol/Emit.h"

#include "protocol/Events.h"
#include "protocol/Text.h"

#include <atomic>
#include <cerrno>
#include <poll.h>
#include <unistd.h>
#include <utility>

namespace brisvale::protocol {

namespace {
std::atomic<bool> errorEmitted{false};
// Guarded by outputLock(). Created once and never destroyed, like the lock:
// other threads may still emit at exit.
EventSink& currentSink() {
    static auto* sink = new EventSink(descriptorSink(STDOUT_FILENO));
    return *sink;
}
}  // namespace

std::timed_mutex& outputLock() {
    // A function-local static is created exactly once, even when first uses race,
    // and deliberately never destroyed: other threads may still emit at exit.
    static auto* lock = new std::timed_mutex;
    return *lock;
}

EventSink descriptorSink(int fd) {
    return [fd](std::string_view line) {
        if (!writeAll(fd, line.data(), line.size()) && errno == EPIPE) {
            // The reader closed its end: no one will read another event. End
            // now, under the output lock that emit() holds, so that no later
            // line is even begun.
            ::_exit(1);
        }
    };
}

ScopedEventSink::ScopedEventSink(EventSink sink) {
    std::lock_guard lock(outputLock());
    replaced_ = std::exchange(currentSink(), std::move(sink));
}

ScopedEventSink::~ScopedEventSink() {
    EventSink installed;  // destroyed after the lock is released
    std::lock_guard lock(outputLock());
    installed = std::exchange(currentSink(), std::move(replaced_));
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

namespace {

// A copy of the value whose keys and strings are all valid UTF-8.
nlohmann::json withValidText(const nlohmann::json& value) {
    if (value.is_string()) return text::validUtf8(value.get_ref<const std::string&>());
    if (value.is_array()) {
        nlohmann::json mended = nlohmann::json::array();
        for (const auto& element : value) mended.push_back(withValidText(element));
        return mended;
    }
    if (value.is_object()) {
        nlohmann::json mended = nlohmann::json::object();
        for (const auto& [key, element] : value.items()) mended[text::validUtf8(key)] = withValidText(element);
        return mended;
    }
    return value;
}

}  // namespace

bool errorWasEmitted() noexcept { return errorEmitted.load(); }

namespace {
std::atomic<int> finalOutputHolds{0};
std::atomic<std::chrono::steady_clock::rep> latestHoldStart{0};  // since the clock's epoch
}  // namespace

FinalOutputHold::FinalOutputHold() noexcept {
    latestHoldStart.store(std::chrono::steady_clock::now().time_since_epoch().count());
    ++finalOutputHolds;
}
FinalOutputHold::~FinalOutputHold() { --finalOutputHolds; }
bool finalOutputHeld() noexcept { return finalOutputHolds.load() > 0; }
std::chrono::steady_clock::time_point latestFinalOutputHoldStart() noexcept {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(latestHoldStart.load()));
}

std::string serialize(const Event& event) noexcept {
    try {
        try {
            return event.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        } catch (const nlohmann::json::type_error&) {
            // Text that is not UTF-8: rare, so the common path pays nothing for it.
            return withValidText(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
        }
    } catch (...) {
        return {};
    }
}

void emit(const Event& event) noexcept {
    const bool error = events::isError(event);
    std::string line = serialize(event);
    if (!line.empty()) {
        try {
            line.push_back('\n');
        } catch (...) {
            line.clear();
        }
    }
    if (line.empty() && !error) return;
    std::lock_guard lock(outputLock());
    // Recorded with the write, under the lock that an exit takes to decide its
    // status: an exit that comes first does not count an "error" it never
    // let out, and one that comes after it does.
    if (error) errorEmitted.store(true);
    if (line.empty()) return;
    if (const auto& sink = currentSink()) sink(line);
}

void emitLine(std::string_view line) noexcept {
    if (line.empty()) return;
    std::lock_guard lock(outputLock());
    if (const auto& sink = currentSink()) sink(line);
}

}  // namespace brisvale::protocol
