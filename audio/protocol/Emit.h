// How events reach the wire: emit() turns an Event into one line and hands it
// to the event sink under the output lock. Events are built in Events.h, whose
// top comment gives the whole contract (threading, EPIPE, text that is not
// UTF-8).
#pragma once

#include "protocol/Event.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace brisvale::protocol {

// Writes the event as one line. Never throws. Text that is not valid UTF-8
// (from a host argument, a device name, a recogniser) is written with U+FFFD in
// place of each bad byte, so every event reaches the wire.
void emit(const Event& event) noexcept;

// Writes a line serialised already: one JSON object that is not an "error",
// ending in its line feed (see events::pcmLineFrame). Never throws.
void emitLine(std::string_view line) noexcept;

// Whether an "error" event has been emitted (or is being written): the process
// then ends with status 1 whatever stops it. Set under outputLock(), so that
// an exit holding that lock sees exactly the errors that went out.
bool errorWasEmitted() noexcept;

// The process-wide lock that guards the sink: held for one line at a time.
// Timed, so that the exit deadline can wait a bounded time for a line in
// progress (try_lock_for).
std::timed_mutex& outputLock();

// Held by work that a stop waits for so that a host that reads gets its last
// events (the recogniser's last text): the exit deadline waits for it while
// the output flows, up to a limit of its own, which it counts from the latest
// hold's start as well as from the stop.
class FinalOutputHold {
public:
    FinalOutputHold() noexcept;
    ~FinalOutputHold();
    FinalOutputHold(const FinalOutputHold&) = delete;
    FinalOutputHold& operator=(const FinalOutputHold&) = delete;
};
bool finalOutputHeld() noexcept;
// When the latest hold began; the clock's epoch before any hold.
std::chrono::steady_clock::time_point latestFinalOutputHoldStart() noexcept;

// Serialises an event to its line, without the line feed, mending text that is
// not UTF-8; empty only when memory runs out.
std::string serialize(const Event& event) noexcept;

// Where emit() hands its lines: one whole line at a time, line feed included,
// always under outputLock(). A sink must not throw, nor take a lock that a
// caller of emit() may hold. An empty sink drops the lines.
using EventSink = std::function<void(std::string_view line)>;

// Writes each line in full to fd. Where the reader has gone (EPIPE), nobody
// reads the events any more: the process ends at once with status 1, still
// under outputLock(), so that no other line begins. The process's sink is
// descriptorSink(STDOUT_FILENO) unless a ScopedEventSink replaces it.
EventSink descriptorSink(int fd);

// Routes every emit() of the process to sink for the life of this object
// (tests); the sink it replaced comes back when it is destroyed, so scopes nest.
class ScopedEventSink {
public:
    explicit ScopedEventSink(EventSink sink);
    ~ScopedEventSink();
    ScopedEventSink(const ScopedEventSink&) = delete;
    ScopedEventSink& operator=(const ScopedEventSink&) = delete;

private:
    EventSink replaced_;
};

// Writes all of bytes to fd, retrying short writes and EINTR and waiting while
// a non-blocking descriptor is full. False on failure, with errno set.
bool writeAll(int fd, const char* bytes, std::size_t size) noexcept;

}  // namespace brisvale::protocol
