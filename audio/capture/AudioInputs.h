// The input devices of the audio platform, and the choice of one of them for the
// microphone input. Stateless: every call asks the platform afresh.
#pragma once

#include "capture/AudioPlatform.h"

#include <string>
#include <vector>

namespace brisvale::capture::AudioInputs {

// The platform's input devices, in its order; empty when none can be listed.
std::vector<InputDevice> devices(AudioPlatform& platform);

// Makes the device with this uid (exact match, first of equals) the input's
// device. An empty uid keeps the default. Throws CaptureError when the device is
// not listed or cannot be opened.
void select(AudioPlatform& platform, const std::string& uid, MicrophoneInput& input);

inline constexpr const char* kUnavailableMessage =
    "The selected audio input is unavailable. Reconnect it or select another device in Settings → Audio.";
inline constexpr const char* kCouldNotOpenMessage =
    "Could not open the selected audio input. Choose another device in Settings → Audio.";

}  // namespace brisvale::capture::AudioInputs
