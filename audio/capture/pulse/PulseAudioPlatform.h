#pragma once

#include "capture/AudioPlatform.h"
#include "runtime/Scheduler.h"

#include <memory>

namespace brisvale::capture::pulse {

// The audio platform on the PulseAudio client library (also serves PipeWire).
// It holds one connection to the user's audio server, made when it is first
// needed (microphone access, the displays, the device list) and released with
// the platform object.
std::unique_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Scheduler& scheduler);

}  // namespace brisvale::capture::pulse
