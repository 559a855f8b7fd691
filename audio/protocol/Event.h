// One event of brisvale-audio: a JSON object that becomes one line on standard
// output. Events.h builds them; Emit.h writes them.
#pragma once

#include <nlohmann/json.hpp>

namespace brisvale::protocol {

using Event = nlohmann::json;

}  // namespace brisvale::protocol
