/*
 * Turns the host's vocabulary line into a checked list of phrases, or throws at the first rule it
 * breaks; one bad phrase rejects the whole line. read() bounds the raw length before decode()
 * parses it, then checks the type, the count and each phrase. A missing "type" is thus a
 * DecodingError, while a wrong one is a CaptureError.
 */
#include "protocol/SpeechConfiguration.h"

#include "protocol/CaptureError.h"
#include "protocol/Text.h"

#include <nlohmann/json.hpp>

#include <string>

namespace brisvale {

namespace {

constexpr std::string_view kNotDecodable = "The data is not in the correct format: ";
// Bounds the whole message to 200 characters: 39 of opening, up to 160 of detail and the full
// stop.
constexpr std::size_t kMaxDetailBytes = 160;

// The decoder's own text names the failure and its place, then may quote the
// host's line at length ("last read: '...'", bytes that are not UTF-8
// included). Keep the naming part, without the decoder's tag, and bounded.
std::string decodingFailure(const nlohmann::json::exception& error) {
    std::string_view detail = error.what();
    // For example, "[json.exception.out_of_range.403] key 'type' not found" keeps only "key 'type'
    // not found".
    if (detail.starts_with("[json.exception.")) {
        const auto tagEnd = detail.find("] ");
        if (tagEnd != std::string_view::npos) detail.remove_prefix(tagEnd + 2);
    }
    detail = detail.substr(0, detail.find("; last read:"));
    // The cut may fall inside a character, so validUtf8() has to run after it.
    if (detail.size() > kMaxDetailBytes) detail = detail.substr(0, kMaxDetailBytes);
    return std::string(kNotDecodable) + text::validUtf8(detail) + ".";
}

SpeechConfiguration decode(std::string_view line) {
    // The decoder would take a NUL byte for the end of the text and accept
    // whatever came before it.
    if (const auto nul = line.find('\0'); nul != std::string_view::npos) {
        throw SpeechConfiguration::DecodingError(std::string(kNotDecodable) + "a NUL byte at byte " +
                                                 std::to_string(nul + 1) + ".");
    }
    try {
        // Malformed JSON, a missing key and a value of the wrong type all throw from the same
        // exception family, so one handler covers them. Other keys are ignored.
        const auto json = nlohmann::json::parse(line);
        SpeechConfiguration configuration;
        configuration.type = json.at("type").get<std::string>();
        configuration.phrases = json.at("phrases").get<std::vector<std::string>>();
        return configuration;
    } catch (const nlohmann::json::exception& error) {
        throw SpeechConfiguration::DecodingError(decodingFailure(error));
    }
}

}  // namespace

std::vector<std::string> SpeechConfiguration::read(std::string_view line) {
    if (line.size() > kMaxLineBytes) throw CaptureError("Speech configuration is too large.");
    SpeechConfiguration configuration = decode(line);
    if (configuration.type != "configure") throw CaptureError("Invalid speech configuration.");
    if (configuration.phrases.size() > kMaxPhrases) {
        throw CaptureError("The vocabulary has more than " + std::to_string(kMaxPhrases) + " phrases.");
    }

    std::vector<std::string> phrases;
    phrases.reserve(configuration.phrases.size());
    // Trimming comes before the checks: a phrase of spaces alone counts as empty, and a tab at an
    // edge is dropped where one inside is refused.
    for (const auto& phrase : configuration.phrases) phrases.push_back(text::trimWhitespaceAndNewlines(phrase));
    for (std::size_t index = 0; index < phrases.size(); ++index) {
        const auto& phrase = phrases[index];
        const std::size_t units = text::utf16Length(phrase);
        // The first matching reason wins. Length is in UTF-16 units, so 40 characters outside the
        // BMP pass (80 units) and 41 do not (82).
        const char* broken = units == 0                        ? "is empty"
                             : units > kMaxPhraseUtf16Units     ? "is longer than 80 characters"
                             : text::containsControlOrFormat(phrase) ? "contains a control or format character"
                                                                     : nullptr;
        if (broken) {
            throw CaptureError("Speech vocabulary must contain short, nonempty phrases: phrase " +
                               std::to_string(index + 1) + " " + broken + ".");
        }
    }
    return phrases;
}

}  // namespace brisvale
