// The one-shot modes that tell the host what this machine can do.
#pragma once

#include "capture/AudioPlatform.h"
#include "consumers/SpeechService.h"

#include <string>

namespace brisvale::host {

// Emits one "capabilities" event for the language; asks for nothing.
void reportCapabilities(consumers::SpeechService& service, const std::string& language);

// Emits one "screen-permission" event: on Linux, whether system audio can be
// captured now (a reachable audio server with a sink to monitor).
void requestScreenPermission(capture::AudioPlatform& platform);

// Asks for speech authorisation; when the answer comes, reports capabilities and
// calls exitProcess(0). Returns at once.
void requestSpeechPermission(consumers::SpeechService& service, const std::string& language,
                             std::function<void(int)> exitProcess);

}  // namespace brisvale::host
