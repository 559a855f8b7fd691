/*
 * Builds each report to the host as a flat JSON object whose "type" key tells how to read the
 * rest. The builders keep no state and write nothing: their result goes to emit(). pcmLineFrame()
 * instead serialises a sample "pcm" event and cuts it in two, for lines sent through emitLine().
 */
#include "protocol/Events.h"

#include <string_view>
#include <utility>

namespace brisvale::protocol::events {

Event capabilities(const Capabilities& found) {
    // nlohmann::json makes an object of a braced list only when each element is a pair that starts
    // with a string; one element of another shape would turn the whole list into an array.
    return {{"type", "capabilities"},
            {"onDevice", found.onDevice},
            {"audioLanguages", found.audioLanguages},
            {"language", found.language},
            {"authorization", found.authorization},
            {"screenPermissionRequest", true}};
}

Event screenPermission(bool granted) { return {{"type", "screen-permission"}, {"granted", granted}}; }

Event error(const std::string& message) { return {{"type", "error"}, {"message", message}}; }

bool isError(const Event& event) noexcept {
    if (!event.is_object()) return false;
    const auto type = event.find("type");
    // A "type" that is not a string compares unequal, so it needs no check of its own.
    return type != event.end() && *type == "error";
}

Event ready(const Ready& capture) {
    Event event{{"type", "ready"},
                {"speaker", capture.speaker},
                {"language", capture.language},
                {"onDevice", capture.onDevice},
                {"engine", capture.engine}};
    // Without a microphone these three keys are absent, not null.
    if (capture.microphone) {
        event["voiceProcessing"] = capture.microphone->voiceProcessing;
        event["inputChannels"] = capture.microphone->inputChannels;
        event["recognitionChannels"] = 1;
    }
    return event;
}

Event source(const std::string& speaker, bool ready, bool active, double level) {
    return {{"type", "source"}, {"speaker", speaker}, {"ready", ready}, {"active", active}, {"level", level}};
}

Event finalSource(const std::string& speaker) {
    // The integer 0, not 0.0: a stopped meter has no reading.
    return {{"type", "source"}, {"speaker", speaker}, {"ready", false}, {"active", false}, {"level", 0}};
}

Event stopped() { return {{"type", "stopped"}}; }

Event pcm(const std::string& speaker, std::string audioBase64) {
    return {{"type", "pcm"}, {"speaker", speaker}, {"audio", std::move(audioBase64)}};
}

PcmLineFrame pcmLineFrame(const std::string& speaker) {
    // The writer puts keys in byte order: "audio" comes first, so its text
    // begins right after this opening, and what follows its empty text is the rest.
    static constexpr std::string_view opening = R"({"audio":")";
    // For speaker me the line is {"audio":"","speaker":"me","type":"pcm"}, cut after its first 10
    // bytes, so the suffix starts with the quote that closes the audio text. A new key sorting
    // before "audio" would break the cut.
    const std::string line = serialize(pcm(speaker, ""));
    if (line.compare(0, opening.size(), opening) != 0) return {};  // only when memory ran out
    return {std::string(opening), line.substr(opening.size()) + "\n"};
}

Event transcript(const std::string& speaker, const std::string& text, bool isFinal) {
    return {{"type", "transcript"}, {"speaker", speaker}, {"text", text}, {"final", isFinal}};
}

Event recognizerStarted(const std::string& speaker, const std::string& reason) {
    return {{"type", "recognizer-started"}, {"speaker", speaker}, {"reason", reason}};
}

}  // namespace brisvale::protocol::events
