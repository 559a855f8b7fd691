/*
 * Finds the usable speech models in a folder and brings locale identifiers into one form.
 * installedModels takes the subfolders whose names canonicalLocale accepts, checks that the needed
 * files exist and returns their paths sorted by locale. It never opens those files, so whether a
 * model loads shows only in Decoder::load.
 */
#include "consumers/pocketsphinx/ModelFolder.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace brisvale::consumers::pocketsphinx {

namespace {

bool isRegularFile(const std::filesystem::path& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

}  // namespace

std::vector<ModelFiles> installedModels(const std::string& folder) {
    std::vector<ModelFiles> models;
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    // A folder that is missing or unreadable gives an empty list, not an exception.
    if (error) return models;
    for (const auto& entry : entries) {
        std::error_code entryError;
        if (!entry.is_directory(entryError)) continue;
        // The paths below use the folder's own spelling, so "en-us" looks for en-us.lm.bin
        // although its locale is "en-US".
        const std::string name = entry.path().filename().string();
        const std::string locale = canonicalLocale(name);
        if (locale.empty()) continue;
        const auto acoustic = entry.path() / name;
        const bool acousticComplete =
            isRegularFile(acoustic / "mdef") && isRegularFile(acoustic / "means") && isRegularFile(acoustic / "variances") &&
            isRegularFile(acoustic / "transition_matrices") &&
            (isRegularFile(acoustic / "sendump") || isRegularFile(acoustic / "mixture_weights"));
        const auto languageModel = entry.path() / (name + ".lm.bin");
        auto dictionary = entry.path() / ("cmudict-" + name + ".dict");
        if (!isRegularFile(dictionary)) dictionary = entry.path() / (name + ".dict");
        if (!acousticComplete || !isRegularFile(languageModel) || !isRegularFile(dictionary)) continue;
        models.push_back({locale, acoustic.string(), languageModel.string(), dictionary.string()});
    }
    // Directory entries come in no fixed order. Two folders for one locale, such as "en-us" and
    // "en_US", both stay in the list.
    std::sort(models.begin(), models.end(), [](const ModelFiles& a, const ModelFiles& b) { return a.locale < b.locale; });
    return models;
}

std::string canonicalLocale(const std::string& identifier) {
    // Splits at the first separator only: "zh-Hant-TW" leaves the region "Hant-TW", which the
    // length check refuses.
    const auto separator = identifier.find_first_of("-_");
    if (separator == std::string::npos) return {};
    const std::string language = identifier.substr(0, separator);
    const std::string region = identifier.substr(separator + 1);
    const auto allLetters = [](const std::string& part) {
        // Takes unsigned char because std::isalpha is undefined for negative values.
        return std::all_of(part.begin(), part.end(), [](unsigned char c) { return std::isalpha(c) != 0; });
    };
    if (language.size() < 2 || language.size() > 3 || region.size() != 2 || !allLetters(language) || !allLetters(region)) {
        return {};
    }
    std::string result;
    for (unsigned char c : language) result += static_cast<char>(std::tolower(c));
    result += '-';
    for (unsigned char c : region) result += static_cast<char>(std::toupper(c));
    return result;
}

}  // namespace brisvale::consumers::pocketsphinx
