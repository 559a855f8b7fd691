// The input device directory: which audio inputs the computer has, and making
// one of them the microphone input's device. Asks the platform afresh each time.
#pragma once

#include "capture/AudioPlatform.h"

#include <string>
#include <vector>

namespace brisvale::capture::AudioInputs {

inline constexpr const char* kUnavailableMessage =
    "The selected audio input is unavailable. Reconnect it or select another device in Settings → Audio.";
inline constexpr const char* kCouldNotOpenMessage =
    "Could not open the selected audio input. Choose another device in Settings → Audio.";

// The input devices in the platform's order; empty when they cannot be listed.
std::vector<InputDevice> devices(AudioPlatform& platform);

// Makes the device with exactly this uid the input's device. An empty uid keeps
// the default input. Throws CaptureError with kUnavailableMessage when no listed
// device has the uid, or kCouldNotOpenMessage when the device cannot be used.
void select(AudioPlatform& platform, const std::string& uid, MicrophoneInput& input);

}  // namespace brisvale::capture::AudioInputs
