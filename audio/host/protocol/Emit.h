// The event stream of brisvale-audio: one JSON object per line on standard output.
//
// emit() may be called from any thread, also while the caller holds a lock of
// its own: it serialises outside outputLock and holds that lock only for the
// write, taking no other lock meanwhile, so outputLock is always innermost.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <string>

namespace brisvale::host {

using Event = nlohmann::json;

// Writes the event as one line. Never throws. Text that is not valid UTF-8
// (from a host argument, a device name, a recogniser) is written with U+FFFD in
// place of each bad byte, so every event reaches the wire.
void emit(const Event& event) noexcept;

// Whether an "error" event has been emitted (or was being emitted): the process
// then ends with status 1 whatever stops it.
bool errorWasEmitted() noexcept;

// The process-wide lock that guards writes to standard output.
std::mutex& outputLock();

// Serialises an event to its line, without the line feed, mending text that is
// not UTF-8; empty only when memory runs out.
std::string serialize(const Event& event) noexcept;

// Tests may route lines (without their line feed) to a sink instead of standard
// output; the sink runs under outputLock. Pass nullptr to restore the default.
void setEventSinkForTesting(std::function<void(const std::string& line)> sink);

// Where standard output is closed by the host (EPIPE), nobody reads the events
// any more: the process ends at once with status 1, under outputLock so that
// no other line starts. Tests may replace the file descriptor written to.
void setOutputDescriptorForTesting(int fd);

// Writes all of bytes to fd, retrying short writes and EINTR. False on failure.
bool writeAll(int fd, const char* bytes, std::size_t size) noexcept;

}  // namespace brisvale::host
