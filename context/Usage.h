// What brisvale-context says to a person at a terminal: --help and --version.
// A host passes a file's path; any other command line gets the usual failure
// line.
#pragma once

#include <string>

namespace brisvale::context {

inline constexpr const char* helpOption = "--help";
inline constexpr const char* versionOption = "--version";

std::string helpText();
std::string versionText();  // "brisvale-context 0.1.0" and a line feed

}  // namespace brisvale::context
