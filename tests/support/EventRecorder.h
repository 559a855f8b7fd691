// Collects the events that emit() writes, for the life of the recorder.
#pragma once

#include "protocol/Emit.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <string>
#include <vector>

namespace brisvale::testing {

class EventRecorder {
public:
    EventRecorder();
    EventRecorder(const EventRecorder&) = delete;
    EventRecorder& operator=(const EventRecorder&) = delete;

    std::vector<nlohmann::json> events() const;
    std::vector<nlohmann::json> eventsOfType(const std::string& type) const;
    // The lines as written, without their line feed.
    std::vector<std::string> lines() const;
    // Removes and returns what was recorded so far.
    std::vector<nlohmann::json> take();
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
    protocol::ScopedEventSink sink_;  // last: removed before the lines go
};

}  // namespace brisvale::testing
