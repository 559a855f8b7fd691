/*
 * Turns one JSON line into a list of trimmed phrases, or throws: decode() handles the JSON, then
 * read() checks the values, so callers get the whole list or none.
 */
#include "host/SpeechConfiguration.h"

#include "host/CaptureError.h"
#include "host/Text.h"

#include <nlohmann/json.hpp>

namespace brisvale {

namespace {

// A missing key, a wrong type and malformed JSON all leave here as PlatformError; other keys are
// ignored.
SpeechConfiguration decode(std::string_view line) {
    try {
        const auto json = nlohmann::json::parse(line);
        SpeechConfiguration configuration;
        configuration.type = json.at("type").get<std::string>();
        configuration.phrases = json.at("phrases").get<std::vector<std::string>>();
        return configuration;
    } catch (const nlohmann::json::exception& error) {
        throw PlatformError(error.what());
    }
}

}  // namespace

std::vector<std::string> SpeechConfiguration::read(std::string_view line) {
    // LineReader keeps one byte past this limit, so a line it cut short fails here instead of
    // being parsed.
    if (line.size() > kMaxLineBytes) throw CaptureError("Speech configuration is too large.");
    SpeechConfiguration configuration = decode(line);
    if (configuration.type != "configure") throw CaptureError("Invalid speech configuration.");
    if (configuration.phrases.size() > kMaxPhrases) throw CaptureError("Invalid speech configuration.");

    std::vector<std::string> phrases;
    phrases.reserve(configuration.phrases.size());
    for (const auto& phrase : configuration.phrases) phrases.push_back(text::trimWhitespaceAndNewlines(phrase));
    for (const auto& phrase : phrases) {
        // Measured after trimming: a phrase of spaces alone has 0 units and rejects the whole
        // list.
        const std::size_t units = text::utf16Length(phrase);
        if (units == 0 || units > kMaxPhraseUtf16Units || text::containsControlOrFormat(phrase)) {
            throw CaptureError("Speech vocabulary must contain short, nonempty phrases.");
        }
    }
    // May be empty; order and duplicates are kept.
    return phrases;
}

}  // namespace brisvale
