#include "capture/AudioInputs.h"

#include "protocol/CaptureError.h"

#include <algorithm>

namespace brisvale::capture::AudioInputs {

namespace {

const char* messageFor(const InputSourceError& error) {
    switch (error.reason()) {
        case InputSourceError::Reason::DeviceGone:
            return kCouldNotOpenMessage;
        case InputSourceError::Reason::NotAMicrophone:
            break;
    }
    return kUnavailableMessage;
}

}  // namespace

std::vector<InputDevice> devices(AudioPlatform& platform) {
    try {
        return platform.inputDevices();
    } catch (const std::exception&) {
        return {};
    }
}

void select(AudioPlatform& platform, const std::string& uid, MicrophoneInput& input) {
    if (uid.empty()) return;
    const auto listed = devices(platform);
    const auto found = std::find_if(listed.begin(), listed.end(), [&uid](const InputDevice& device) { return device.uid == uid; });
    if (found == listed.end()) throw CaptureError(kUnavailableMessage);
    try {
        input.selectDevice(*found);
    } catch (const InputSourceError& error) {
        throw CaptureError(messageFor(error));
    } catch (const std::exception&) {
        throw CaptureError(kCouldNotOpenMessage);
    }
}

std::optional<media::AudioFormat> format(MicrophoneInput& input) {
    try {
        return input.outputFormat();
    } catch (const InputSourceError& error) {
        throw CaptureError(messageFor(error));
    }
}

}  // namespace brisvale::capture::AudioInputs
