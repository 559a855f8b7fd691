/*
 * Answers each query by an exact search through the stored arguments, with nothing parsed ahead.
 */
#include "host/CommandLine.h"

#include <algorithm>

namespace brisvale::host {

CommandLine::CommandLine(int argc, char** argv) : arguments_(argv, argv + argc) {}

// An empty list is searched from its beginning, since stepping past that would be undefined.
bool CommandLine::has(Option flag) const {
    // The program path is never an option.
    return std::find(arguments_.begin() + (arguments_.empty() ? 0 : 1), arguments_.end(), spec(flag).name) !=
           arguments_.end();
}

std::optional<std::string> CommandLine::value(Option option) const {
    if (arguments_.empty()) return std::nullopt;
    auto found = std::find(arguments_.begin() + 1, arguments_.end(), spec(option).name);
    // An option standing last has no value.
    if (found == arguments_.end() || found + 1 == arguments_.end()) return std::nullopt;
    return *(found + 1);
}

}  // namespace brisvale::host
