// The input device directory: which audio inputs the computer has, and making
// one of them the microphone input's device. Asks the platform afresh each time.
// The one place where a source the platform cannot record becomes the user's message.
#pragma once

#include "capture/AudioPlatform.h"
#include "runtime/Async.h"

#include <optional>
#include <string>
#include <vector>

namespace brisvale::capture::AudioInputs {

inline constexpr const char* kUnavailableMessage =
    "The selected audio input is unavailable. Reconnect it or choose another input device.";
inline constexpr const char* kCouldNotOpenMessage =
    "Could not open the selected audio input. Choose another input device.";

// The input devices in the platform's order; empty when they cannot be listed.
runtime::Async<std::vector<InputDevice>> devices(AudioPlatform& platform);

// Makes the device with exactly this uid the input's device. An empty uid keeps
// the default input. Throws CaptureError with kUnavailableMessage when no listed
// device has the uid or its source is no microphone, or kCouldNotOpenMessage
// when the device cannot be used.
runtime::Async<> select(AudioPlatform& platform, std::string uid, MicrophoneInput& input);

// The input's format (none when it cannot be told). Throws CaptureError with
// the message for a source that cannot be recorded; other failures of the
// platform pass unchanged.
runtime::Async<std::optional<media::AudioFormat>> format(MicrophoneInput& input);

}  // namespace brisvale::capture::AudioInputs
