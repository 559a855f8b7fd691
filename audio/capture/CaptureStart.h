// The start sequence of a capture session, one object per start: asks for the
// consumer's permission, opens the microphone or the system-audio stream and
// checks what it offers, makes and starts the consumer, starts the meter and
// the source, and announces "ready". What it opens it hands over to the
// session at once, so that a stop that overtakes the start finds and stops it;
// after each wait it checks for such a stop and ends quietly.
//
// Throws CaptureError with the user's message when a step fails (or what the
// consumer or platform threw). Used by the one coroutine of its start; all it
// shares with other threads goes through the session, under the session's lock.
#pragma once

#include "capture/CaptureSession.h"
#include "protocol/Events.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brisvale::capture {

struct CaptureRequest {
    std::string language;
    std::string source;  // "me" or "them"
    std::vector<std::string> phrases;
    bool cloud = false;  // PCM output, else dictation
    std::string device;  // a microphone's id; empty: the default (or system audio for "them")
};

class CaptureStart {
public:
    CaptureStart(std::shared_ptr<CaptureSession> session, CaptureRequest request);

    runtime::Async<> run();

private:
    runtime::Async<> startMicrophone();
    runtime::Async<> startSystemAudio();
    // Makes the consumer and starts it, unless a stop came first (then none).
    runtime::Async<std::shared_ptr<media::AudioConsumer>> startConsumer(CaptureSession::Input input,
                                                                        const std::string& speaker);
    void announceReady(const media::AudioConsumer& consumer,
                       std::optional<protocol::events::MicrophoneDetails> microphone = std::nullopt);
    // The rate the consumer takes: the source is asked for it, so that the
    // server converts once and a backlog is held at that size.
    double consumerRate() const { return request_.cloud ? 24000.0 : 16000.0; }
    // The microphone's tap buffer; dictation takes what plays in pieces of it too.
    static constexpr std::uint32_t kTapFrames = 1024;

    const std::shared_ptr<CaptureSession> session_;
    const CaptureSession::Dependencies& dependencies_;  // the session's
    const CaptureRequest request_;
};

}  // namespace brisvale::capture
