// The on-device recogniser lives in a module of its own,
// libbrisvale-audio-speech.so: PocketSphinx, flite and their dependencies
// (LAPACK among them) are some thirty shared libraries, which a PCM capture or
// a device list never needs and which would delay the start of every helper.
//
// The module is looked for beside the program first, then in the installed
// module folder. Without it, the program still runs: the probe reports no
// on-device recognition and dictation fails to start with the usual
// "currently unavailable" error.
#pragma once

#include "consumers/SpeechService.h"
#include "runtime/Scheduler.h"

#include <memory>

namespace brisvale::host {

enum class SpeechUse {
    Probe,      // capability and permission reports
    Dictation,  // a capture that transcribes (a PCM stream needs no service)
};

// The recogniser's service, loaded on first call (once per process). When the
// module cannot be loaded: for the probe, a service without recognisers; for
// dictation, one whose recognisers are never available. Services answer
// authorisation requests on a queue of the scheduler, which lives until the
// process exits.
std::shared_ptr<consumers::SpeechService> loadSpeechService(SpeechUse use, runtime::Scheduler& scheduler);

}  // namespace brisvale::host
