/*
 * Turns the platform's listing, selection and format calls into results or user messages. A
 * selection goes through a fresh listing first, so a failed listing ends up as an unknown uid.
 */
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
            // Shares the final return, which also covers a reason outside the enumeration.
            break;
    }
    return kUnavailableMessage;
}

}  // namespace

runtime::Async<std::vector<InputDevice>> devices(AudioPlatform& platform) {
    try {
        // Awaited inside the try, so that a failure during the wait is caught here too.
        co_return co_await platform.inputDevices();
    } catch (const std::exception&) {
        co_return std::vector<InputDevice>{};
    }
}

// The uid is taken by value: the coroutine's frame keeps it alive across the waits.
runtime::Async<> select(AudioPlatform& platform, std::string uid, MicrophoneInput& input) {
    if (uid.empty()) co_return;
    const auto listed = co_await devices(platform);
    const auto found = std::find_if(listed.begin(), listed.end(), [&uid](const InputDevice& device) { return device.uid == uid; });
    if (found == listed.end()) throw CaptureError(kUnavailableMessage);
    try {
        // Passes the listed entry, since the caller knows only the uid and not the server's index.
        co_await input.selectDevice(*found);
    } catch (const InputSourceError& error) {
        throw CaptureError(messageFor(error));
    } catch (const std::exception&) {
        throw CaptureError(kCouldNotOpenMessage);
    }
}

runtime::Async<std::optional<media::AudioFormat>> format(MicrophoneInput& input) {
    try {
        co_return co_await input.outputFormat();
    } catch (const InputSourceError& error) {
        throw CaptureError(messageFor(error));
    }
}

}  // namespace brisvale::capture::AudioInputs
