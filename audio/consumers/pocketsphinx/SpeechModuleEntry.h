// The one entry point of the speech module (libbrisvale-audio-speech.so), which
// brisvale-audio looks up with dlsym when it needs the recogniser.
#pragma once

#include "consumers/SpeechService.h"
#include "runtime/Scheduler.h"

#include <memory>

// The service answers authorisation requests on a queue of the scheduler,
// which outlives it.
extern "C" {
using BrisvaleMakeSpeechService = void (*)(brisvale::runtime::Scheduler& scheduler,
                                           std::shared_ptr<brisvale::consumers::SpeechService>& service);
void brisvaleMakeSpeechService(brisvale::runtime::Scheduler& scheduler,
                               std::shared_ptr<brisvale::consumers::SpeechService>& service);
}
