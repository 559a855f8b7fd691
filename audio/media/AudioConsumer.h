// What a capture hands its audio to: one consumer per capture session (PCM
// output or dictation, made by whoever chose it). Here, beside the buffers it
// takes, so that capture and the consumers know each other only through it.
//
// start() is awaited once before the first buffer; append() runs where capture
// delivers (the microphone's audio queue, or the system-audio queue) and may race
// with start() and stop(); after stop() completes, the consumer emits nothing more.
#pragma once

#include "media/PcmBuffer.h"
#include "runtime/Async.h"

#include <functional>
#include <memory>
#include <string>

namespace brisvale::media {

// Called by a consumer, at most once, when its work fails for good.
using FailureHandler = std::function<void(const std::string& message)>;

class AudioConsumer {
public:
    virtual ~AudioConsumer() = default;
    virtual const std::string& engineName() const = 0;
    virtual runtime::Async<> start() = 0;
    virtual void append(std::shared_ptr<const PcmBuffer> buffer) = 0;
    virtual void append(const SampleBuffer& buffer) = 0;
    virtual runtime::Async<> stop() = 0;
};

}  // namespace brisvale::media
