// What brisvale-audio says to a person at a terminal: --help and --version.
// A host never asks for these; every other invalid command line gets the JSON
// "error" event that a host reads.
#pragma once

#include <string>

namespace brisvale::host {

std::string helpText();
std::string versionText();  // "brisvale-audio 0.1.0" and a line feed

}  // namespace brisvale::host
