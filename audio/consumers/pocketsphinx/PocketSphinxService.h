#pragma once

#include "consumers/SpeechService.h"

#include <memory>

namespace brisvale::consumers::pocketsphinx {

// The on-device speech service on PocketSphinx.
std::shared_ptr<SpeechService> makePocketSphinxService();

}  // namespace brisvale::consumers::pocketsphinx
