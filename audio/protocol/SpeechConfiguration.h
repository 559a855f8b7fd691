#pragma once

#include <cstddef>
#include <stdexcept>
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

    // The host's line is not JSON of this shape: a short description of why
    // (at most about 200 characters, never quoting the line).
    class DecodingError : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    std::string type;
    std::vector<std::string> phrases;

    // Validates the line and returns its trimmed phrases in the host's order.
    // Throws CaptureError for the limits, or DecodingError when the line does
    // not decode.
    static std::vector<std::string> read(std::string_view line);
};

}  // namespace brisvale
