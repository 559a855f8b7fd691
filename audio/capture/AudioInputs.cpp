#include "capture/AudioInputs.h"

#include "host/CaptureError.h"

#include <algorithm>

namespace brisvale::capture::AudioInputs {

std::vector<InputDevice> devices(AudioPlatform& platform) { return platform.inputDevices(); }

void select(AudioPlatform& platform, const std::string& uid, MicrophoneInput& input) {
    if (uid.empty()) return;
    const auto listed = devices(platform);
    const auto found = std::find_if(listed.begin(), listed.end(), [&](const InputDevice& d) { return d.uid == uid; });
    if (found == listed.end()) throw CaptureError(kUnavailableMessage);
    input.selectDevice(*found);
}

}  // namespace brisvale::capture::AudioInputs
