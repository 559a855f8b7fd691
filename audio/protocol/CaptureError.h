#pragma once

#include <stdexcept>
#include <string>

namespace brisvale {

// A failure for the user to read: its description is exactly its message.
class CaptureError : public std::runtime_error {
public:
    explicit CaptureError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};

// A failure of a platform service (audio server, recogniser), described in the
// service's own words.
class PlatformError : public std::runtime_error {
public:
    explicit PlatformError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace brisvale
