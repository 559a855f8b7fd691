#pragma once

#include "host/Options.h"

#include <optional>
#include <string>
#include <vector>

namespace brisvale::host {

// The arguments as the process received them, program path first. Options are
// exact strings (the names in Options.h); a flag counts wherever it stands, and
// an option's value is the argument right after its first occurrence, taken
// verbatim.
class CommandLine {
public:
    CommandLine(int argc, char** argv);
    explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    bool has(Option flag) const;
    std::optional<std::string> value(Option option) const;
    std::string valueOr(Option option, std::string fallback) const {
        return value(option).value_or(std::move(fallback));
    }

private:
    std::vector<std::string> arguments_;
};

}  // namespace brisvale::host
