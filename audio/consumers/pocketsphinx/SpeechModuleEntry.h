// The one entry point of the speech module (libbrisvale-audio-speech.so), which
// brisvale-audio looks up with dlsym when it needs the recogniser.
#pragma once

#include "consumers/SpeechService.h"

#include <memory>

extern "C" {
using BrisvaleMakeSpeechService = void (*)(std::shared_ptr<brisvale::consumers::SpeechService>& service);
void brisvaleMakeSpeechService(std::shared_ptr<brisvale::consumers::SpeechService>& service);
}
