#pragma once

#include "capture/AudioPlatform.h"
#include "runtime/Scheduler.h"

#include <memory>

namespace brisvale::capture::pulse {

// The audio platform on the PulseAudio client library (also serves PipeWire).
std::unique_ptr<AudioPlatform> makePulseAudioPlatform(runtime::Scheduler& scheduler);

}  // namespace brisvale::capture::pulse
