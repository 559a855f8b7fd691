/*
 * Keeps each line written to its sink in memory and parses the lines as JSON only when a test asks
 * for events. A mutex guards the list, so lines may arrive on another thread while a test reads.
 */
#include "support/EventRecorder.h"

namespace brisvale::testing {

EventRecorder::EventRecorder()
    : sink_([this](std::string_view line) {
          // Every line must end with a line feed, since removing a character from an empty view is
          // undefined.
          line.remove_suffix(1);  // the line feed
          std::lock_guard lock(mutex_);
          lines_.emplace_back(line);
      }) {}

std::vector<std::string> EventRecorder::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<nlohmann::json> EventRecorder::events() const {
    std::vector<nlohmann::json> events;
    for (const auto& line : lines()) events.push_back(nlohmann::json::parse(line));
    return events;
}

std::vector<nlohmann::json> EventRecorder::eventsOfType(const std::string& type) const {
    std::vector<nlohmann::json> matching;
    for (auto& event : events()) {
        if (event.value("type", "") == type) matching.push_back(std::move(event));
    }
    return matching;
}

std::vector<nlohmann::json> EventRecorder::take() {
    std::vector<std::string> taken;
    {
        // Swapping under the lock empties the list in one step, so no line is lost or returned
        // twice; parsing then happens without holding up the writer.
        std::lock_guard lock(mutex_);
        taken.swap(lines_);
    }
    std::vector<nlohmann::json> events;
    for (const auto& line : taken) events.push_back(nlohmann::json::parse(line));
    return events;
}

void EventRecorder::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
}

}  // namespace brisvale::testing
