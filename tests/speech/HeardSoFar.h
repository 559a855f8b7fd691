// Waiting on a dictating helper for what it has heard, never for a time: on a
// busy machine the recogniser may run far behind the audio, and a test that
// stops the helper after a fixed pause would check a text not yet decoded.
#pragma once

#include "support/Process.h"
#include "support/SpeechFixture.h"

#include <chrono>
#include <functional>
#include <string>

namespace brisvale::testing {

// The text heard so far: every final text, then the latest provisional text.
class HeardSoFar {
public:
    void add(const nlohmann::json& event) {
        if (event.value("type", "") != "transcript") return;
        const std::string text = event.value("text", "");
        if (event.value("final", false)) {
            if (!text.empty()) finalText_ += (finalText_.empty() ? "" : " ") + text;
            pending_.clear();
        } else {
            pending_ = text;
        }
    }
    std::string text() const { return pending_.empty() ? finalText_ : finalText_ + " " + pending_; }

private:
    std::string finalText_;
    std::string pending_;
};

// Reads the helper's events until the text it has heard so far satisfies the
// predicate; false when no transcript event came for `quiet` first (the
// recogniser made no progress), or after 8 minutes. A recogniser far behind on
// a busy machine still delivers text, so the wait goes on while it does.
inline bool waitUntilHeard(Process& helper, const std::function<bool(const std::string&)>& heard,
                           std::chrono::milliseconds quiet = std::chrono::seconds(90)) {
    HeardSoFar soFar;
    for (const auto& line : helper.lines()) soFar.add(nlohmann::json::parse(line));
    const auto cap = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    while (!heard(soFar.text())) {
        const auto progress = helper.waitForEvent(
            [&](const nlohmann::json& event) {
                soFar.add(event);
                return event.value("type", "") == "transcript";
            },
            quiet);
        if (!progress || std::chrono::steady_clock::now() > cap) return false;
    }
    return true;
}

// Until the word has been heard.
inline bool waitUntilHeard(Process& helper, const std::string& word,
                           std::chrono::milliseconds quiet = std::chrono::seconds(90)) {
    return waitUntilHeard(helper, [&word](const std::string& text) { return hasWord(text, word); }, quiet);
}

}  // namespace brisvale::testing
