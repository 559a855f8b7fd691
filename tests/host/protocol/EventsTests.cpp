/*
 * Pins the text that serialize() gives for the events the builders make, and which events
 * isError() accepts. An event is a JSON value and its line is compared as a string, not parsed
 * again, so the order of keys, the form of numbers and the escaping of characters are all part of
 * the check. A change in a builder or in serialize() that alters one byte of a listed line fails
 * here.
 */
#include "host/protocol/Events.h"

#include <gtest/gtest.h>

namespace brisvale::host {
namespace {

// The protocol in one table: each builder and the exact line it puts on the
// wire (keys in byte order, "level" 0.0 while metering but 0 at the stop).
TEST(Events, EachBuilderWritesItsWireLine) {
    struct Case {
        Event event;
        std::string line;
    };
    // Some rows show what the builders do on their own. Capabilities carry screenPermissionRequest
    // true without being given it, and ready adds inputChannels, recognitionChannels and
    // voiceProcessing only when microphone is set. The arrow in the error message goes out as it
    // is, while the real tab in the transcript becomes a backslash and a t.
    const std::vector<Case> cases{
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
    // EXPECT_EQ lets the loop go on, so one run shows each line that differs.
    for (const auto& c : cases) EXPECT_EQ(serialize(c.event), c.line);
}

// errorWasEmitted() turns on for the "error" event alone, not for the word.
TEST(Events, OnlyTheErrorEventIsAnError) {
    EXPECT_TRUE(events::isError(events::error("")));
    // The word error as a text, a speaker or a reason must not count; only the value of type does.
    EXPECT_FALSE(events::isError(events::transcript("me", "error", true)));
    EXPECT_FALSE(events::isError(events::recognizerStarted("error", "error")));
    EXPECT_FALSE(events::isError(events::stopped()));
    // An array holding the same two words has no keys, and indexing it with a string throws in
    // nlohmann::json; isError() must answer false instead.
    EXPECT_FALSE(events::isError(Event::array({"type", "error"})));
}

}  // namespace
}  // namespace brisvale::host
