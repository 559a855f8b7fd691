// The entry point of the speech module (libbrisvale-audio-speech.so), which
// brisvale-audio loads with dlopen when it needs the recogniser.
#include "consumers/pocketsphinx/PocketSphinxService.h"
#include "host/SpeechModule.h"

extern "C" void brisvaleMakeSpeechService(std::shared_ptr<brisvale::consumers::SpeechService>& service) {
    try {
        service = brisvale::consumers::pocketsphinx::makePocketSphinxService();
    } catch (...) {
        service.reset();  // the program then reports the recogniser as unavailable
    }
}
