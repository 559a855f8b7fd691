// The protocol in one table: each event builder and the exact line it puts on
// the wire (keys in byte order, "level" 0.0 while metering but 0 at the
// stop). Every event type and every key a builder can write appears here.
#pragma once

#include "protocol/Events.h"

#include <string>
#include <vector>

namespace brisvale::protocol {

// One row serves two checks: the events test compares serialize(event) with the line, and the
// README test walks the event's keys and value types.
struct GoldenEvent {
    // Kept as the builder's own object, not parsed back from the line, so the README test sees the
    // number kind the builder chose: source gives 0.0 as a floating-point number, finalSource
    // gives an integer 0.
    Event event;
    // Compared byte for byte, so spacing, key order, escapes and unescaped UTF-8 such as the arrow
    // all count. It has no line feed, because serialize adds none.
    std::string line;
};

// Optional keys need a row that has them. The "ready" row with a microphone brings inputChannels,
// recognitionChannels and voiceProcessing, while the row without one shows that they are left out
// and not written as null. The README test merges the keys of rows that share a type, so one such
// row is enough. A builder or key added without a row here goes unnoticed by both tests, and a
// README entry for it is then reported as something no builder writes.
inline std::vector<GoldenEvent> goldenEvents() {
    return {
        {events::capabilities({.onDevice = true,
                               .audioLanguages = {"en-GB", "en-US"},
                               .language = "en-US",
                               .authorization = "granted"}),
         R"({"audioLanguages":["en-GB","en-US"],"authorization":"granted","language":"en-US","onDevice":true,)"
         R"("screenPermissionRequest":true,"type":"capabilities"})"},
        {events::capabilities({.onDevice = false, .audioLanguages = {}, .language = "fr-FR", .authorization = "unknown"}),
         R"({"audioLanguages":[],"authorization":"unknown","language":"fr-FR","onDevice":false,)"
         R"("screenPermissionRequest":true,"type":"capabilities"})"},
        {events::screenPermission(false), R"({"granted":false,"type":"screen-permission"})"},
        {events::screenPermission(true), R"({"granted":true,"type":"screen-permission"})"},
        {events::error("Settings → Audio."), R"({"message":"Settings → Audio.","type":"error"})"},
        {events::ready({.speaker = "me",
                        .language = "en-US",
                        .onDevice = true,
                        .engine = "on-device-dictation",
                        .microphone = events::MicrophoneDetails{.voiceProcessing = false, .inputChannels = 2}}),
         R"({"engine":"on-device-dictation","inputChannels":2,"language":"en-US","onDevice":true,)"
         R"("recognitionChannels":1,"speaker":"me","type":"ready","voiceProcessing":false})"},
        {events::ready({.speaker = "them", .language = "en-US", .onDevice = false, .engine = "pcm-stream"}),
         R"({"engine":"pcm-stream","language":"en-US","onDevice":false,"speaker":"them","type":"ready"})"},
        {events::source("me", true, true, 0.25),
         R"({"active":true,"level":0.25,"ready":true,"speaker":"me","type":"source"})"},
        {events::source("them", false, false, 0.0),
         R"({"active":false,"level":0.0,"ready":false,"speaker":"them","type":"source"})"},
        {events::finalSource("me"), R"({"active":false,"level":0,"ready":false,"speaker":"me","type":"source"})"},
        {events::stopped(), R"({"type":"stopped"})"},
        {events::pcm("them", "AAD/+w=="), R"({"audio":"AAD/+w==","speaker":"them","type":"pcm"})"},
        {events::transcript("me", "hello\tthere", false),
         R"({"final":false,"speaker":"me","text":"hello\tthere","type":"transcript"})"},
        {events::transcript("me", "", false), R"({"final":false,"speaker":"me","text":"","type":"transcript"})"},
        {events::transcript("them", "Done.", true),
         R"({"final":true,"speaker":"them","text":"Done.","type":"transcript"})"},
        {events::recognizerStarted("me", "untimed-pause"),
         R"({"reason":"untimed-pause","speaker":"me","type":"recognizer-started"})"},
    };
}

}  // namespace brisvale::protocol
