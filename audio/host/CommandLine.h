#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisvale::host {

// The arguments as the process received them, program path first. Options are
// exact strings; a flag counts wherever it stands, and an option's value is the
// argument right after its first occurrence, taken verbatim.
class CommandLine {
public:
    CommandLine(int argc, char** argv);
    explicit CommandLine(std::vector<std::string> arguments) : arguments_(std::move(arguments)) {}

    bool has(std::string_view flag) const;
    std::optional<std::string> value(std::string_view option) const;
    std::string valueOr(std::string_view option, std::string fallback) const {
        return value(option).value_or(std::move(fallback));
    }

private:
    std::vector<std::string> arguments_;
};

}  // namespace brisvale::host
