// Dictation's one permission: the speech service's authorisation, which the
// host asks for where it chooses dictation, before the capture opens its
// source. The on-device service always authorises; only a service that cannot
// serve this user refuses.
#pragma once

#include "consumers/SpeechService.h"
#include "runtime/Async.h"

#include <memory>

namespace brisvale::consumers {

inline constexpr const char* kSpeechPermissionMessage =
    "Speech Recognition permission is required. The on-device recogniser refused this user; check that it may "
    "read the speech model in /usr/share/pocketsphinx.";

// Completes once the service authorises speech recognition; throws
// CaptureError(kSpeechPermissionMessage) when it answers anything else.
runtime::Async<> requireSpeechPermission(std::shared_ptr<SpeechService> speech);

}  // namespace brisvale::consumers
