#include "host/CommandLine.h"

#include <algorithm>

namespace brisvale::host {

CommandLine::CommandLine(int argc, char** argv) : arguments_(argv, argv + argc) {}

bool CommandLine::has(std::string_view flag) const {
    // The program path is never an option.
    return std::find(arguments_.begin() + (arguments_.empty() ? 0 : 1), arguments_.end(), flag) != arguments_.end();
}

std::optional<std::string> CommandLine::value(std::string_view option) const {
    if (arguments_.empty()) return std::nullopt;
    auto found = std::find(arguments_.begin() + 1, arguments_.end(), option);
    if (found == arguments_.end() || found + 1 == arguments_.end()) return std::nullopt;
    return *(found + 1);
}

}  // namespace brisvale::host
