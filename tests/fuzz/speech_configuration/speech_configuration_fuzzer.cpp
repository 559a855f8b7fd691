// The vocabulary line comes straight from the host: whatever it holds, reading
// it either yields phrases within the limits or fails with a short message
// that can be written as an event.
#include "protocol/CaptureError.h"
#include "protocol/Emit.h"
#include "protocol/Events.h"
#include "protocol/SpeechConfiguration.h"
#include "protocol/Text.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    try {
        const auto phrases = brisvale::SpeechConfiguration::read(line);
        require(line.size() <= brisvale::SpeechConfiguration::kMaxLineBytes);
        require(line.find('\0') == std::string_view::npos);
        require(phrases.size() <= brisvale::SpeechConfiguration::kMaxPhrases);
        for (const auto& phrase : phrases) {
            require(brisvale::text::isValidUtf8(phrase));
            require(brisvale::text::trimWhitespaceAndNewlines(phrase) == phrase);
            const auto units = brisvale::text::utf16Length(phrase);
            require(units >= 1 && units <= brisvale::SpeechConfiguration::kMaxPhraseUtf16Units);
            require(!brisvale::text::containsControlOrFormat(phrase));
        }
    } catch (const std::exception& error) {
        const std::string_view message = error.what();
        require(!message.empty() && message.size() <= 200);
        require(!brisvale::protocol::serialize(brisvale::protocol::events::error(std::string(message))).empty());
    }
    return 0;
}
