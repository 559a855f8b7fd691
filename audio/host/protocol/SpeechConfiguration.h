#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale {

// The vocabulary line a host may send first with --configured-input:
// {"type":"configure","phrases":[...]}.
struct SpeechConfiguration {
    static constexpr std::size_t kMaxLineBytes = 40000;
    static constexpr std::size_t kMaxPhrases = 100;
    static constexpr std::size_t kMaxPhraseUtf16Units = 80;

    std::string type;
    std::vector<std::string> phrases;

    // Validates the line and returns its trimmed phrases in the host's order.
    // Throws CaptureError for the limits, or PlatformError with a short
    // description of why the line does not decode (at most about 200
    // characters, never quoting the line).
    static std::vector<std::string> read(std::string_view line);
};

}  // namespace brisvale
