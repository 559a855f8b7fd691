/*
 * Hands the PocketSphinx service out through a C symbol; an exception from making it stops here,
 * and the caller finds an empty pointer instead.
 */
#include "consumers/pocketsphinx/SpeechModuleEntry.h"

#include "consumers/pocketsphinx/PocketSphinxService.h"

extern "C" void brisvaleMakeSpeechService(brisvale::runtime::Scheduler& scheduler,
                                          std::shared_ptr<brisvale::consumers::SpeechService>& service) {
    try {
        service = brisvale::consumers::pocketsphinx::makePocketSphinxService(scheduler);
    } catch (...) {
        service.reset();  // the program then reports the recogniser as unavailable
    }
}
