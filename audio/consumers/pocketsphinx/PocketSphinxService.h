// The on-device speech service on PocketSphinx.
//
// Locales are those of the complete models installed in the library's model
// folder (Debian's pocketsphinx-en-us gives "en-US"). Linux has no speech
// permission: the status is always authorized, and a request is answered at
// once on a serial queue of the scheduler the service was made with (never
// during the call). Each recognizer owns one decoder, loaded when first
// needed (see PocketSphinxRecognizer.h).
#pragma once

#include "consumers/SpeechService.h"
#include "runtime/Scheduler.h"

#include <memory>
#include <string>

namespace brisvale::consumers::pocketsphinx {

// The service on the model folder of the installed library. The scheduler
// outlives the service.
std::shared_ptr<SpeechService> makePocketSphinxService(runtime::Scheduler& scheduler);

// The service on another model folder (tests).
std::shared_ptr<SpeechService> makePocketSphinxService(runtime::Scheduler& scheduler, const std::string& modelFolder);

// The model folder of the installed library, known at build time.
std::string installedModelFolder();

}  // namespace brisvale::consumers::pocketsphinx
