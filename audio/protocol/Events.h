// The events of brisvale-audio: one JSON object per line on standard output.
// This header is the one place that knows their types and keys; every line a
// capture or one-shot mode writes is built here and written by emit().
//
// Usage:
//
//     #include "protocol/Event.h"
//     #include "protocol/Events.h"
//
//     using namespace brisvale::protocol;
//
//     emit(events::transcript("me", "hello there", /*isFinal=*/false));
//     // {"final":false,"speaker":"me","text":"hello there","type":"transcript"}
//
//     emit(events::error("Timeout"));   // errorWasEmitted() is true from now on
//     // {"message":"Timeout","type":"error"}
//
// Each builder returns the Event that emit() writes; the JSON writer puts the
// keys of an object in byte order, so the order of the builder's arguments
// does not show on the wire.
//
// Threading: emit() may be called from any thread, also while the caller holds
// a lock of its own. It serialises the event outside the output lock and holds
// that lock only to hand the whole line to the sink, taking no other lock
// meanwhile: outputLock() is always the innermost lock. Lines never interleave;
// between threads they come out in the order the writers take the lock, within
// one thread in call order.
//
// emit() returns nothing and never throws:
// - text that is not valid UTF-8 (a host argument, a device name, a recogniser
//   string) is written with U+FFFD in place of each bad byte, so every event
//   reaches the wire;
// - an event that cannot be serialised at all (memory runs out) is dropped;
// - where the host has closed standard output (EPIPE), nobody reads events any
//   more: the process ends at once with status 1, still holding the output
//   lock, so that no other line begins.
//
// Tests catch the lines in place of standard output with a ScopedEventSink
// (Emit.h).
#pragma once

#include "protocol/Emit.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::protocol::events {

// "capabilities": what the probe found (--probe, and after
// --request-speech-permission).
struct Capabilities {
    bool onDevice = false;  // the requested language is recognised on the device
    // Tags with on-device recognition, sorted, with "-" as separator ("en-US").
    std::vector<std::string> audioLanguages;
    std::string language;       // the requested tag
    std::string authorization;  // "not-determined", "denied", "restricted", "granted" or "unknown"
};
Event capabilities(const Capabilities& found);

// "screen-permission": the answer to --request-screen-permission.
Event screenPermission(bool granted);

// "error": a sentence for the user, shown as is. The process ends with status 1
// after it.
Event error(const std::string& message);

// Whether the event is an "error" (emit() records it for errorWasEmitted()).
bool isError(const Event& event) noexcept;

// "ready": capture runs. A microphone capture adds its input's details; a
// system-audio capture has none.
struct MicrophoneDetails {
    bool voiceProcessing = false;
    std::uint32_t inputChannels = 0;  // of the microphone input's format; recognition always uses 1
};
struct Ready {
    std::string speaker;  // the --source value
    std::string language;
    bool onDevice = false;  // on-device dictation, not --pcm
    std::string engine;     // the consumer's engine name, "unknown" without a consumer
    std::optional<MicrophoneDetails> microphone;
};
Event ready(const Ready& capture);

// "source": one level meter's reading, every 125 ms while the meter runs.
// level is the highest RMS (0 to 1) since the meter's previous event, written
// as a floating-point number even when it is 0.
Event source(const std::string& speaker, bool ready, bool active, double level);

// The last "source" of a meter that stops: not ready, not active, and "level"
// the integer 0.
Event finalSource(const std::string& speaker);

// "stopped": the end of the session's stop; the process exits right after it.
Event stopped();

// "pcm": base64 of signed 16-bit little-endian mono samples at 24000 Hz.
Event pcm(const std::string& speaker, std::string audioBase64);

// The line that emit(pcm(speaker, audio)) writes, around its audio: prefix,
// then the base64 text (which needs no escaping), then suffix with the line
// feed. Taken from the serialiser itself, once per speaker, so that a capture
// that writes tens of these lines a second builds each without JSON. Both are
// empty only when memory ran out.
struct PcmLineFrame {
    std::string prefix;
    std::string suffix;
};
PcmLineFrame pcmLineFrame(const std::string& speaker);

// "transcript": with isFinal false the current uncommitted text (it may be
// empty), replacing the previous one; with isFinal true committed text.
Event transcript(const std::string& speaker, const std::string& text, bool isFinal);

// "recognizer-started": a new recognition request began, for reason "startup",
// "rotation", "untimed-pause", "no-speech" or "finished".
Event recognizerStarted(const std::string& speaker, const std::string& reason);

}  // namespace brisvale::protocol::events
