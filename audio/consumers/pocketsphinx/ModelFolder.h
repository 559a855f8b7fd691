// The speech models installed in a model folder, and the locale each serves.
#pragma once

#include <string>
#include <vector>

namespace brisvale::consumers::pocketsphinx {

// The files of one installed model.
struct ModelFiles {
    std::string locale;         // "en-US"
    std::string acousticModel;  // folder
    std::string languageModel;
    std::string dictionary;
};

// The complete models in a model folder laid out as Debian's pocketsphinx-en-us
// lays it out: <lang>/<lang>/ (acoustic model), <lang>/<lang>.lm.bin and
// <lang>/cmudict-<lang>.dict (or <lang>/<lang>.dict).
std::vector<ModelFiles> installedModels(const std::string& folder);

// "en-us", "en_US" and "en-US" all name the locale "en-US"; empty when the
// identifier is not a language-region pair.
std::string canonicalLocale(const std::string& identifier);

}  // namespace brisvale::consumers::pocketsphinx
