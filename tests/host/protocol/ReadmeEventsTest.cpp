// The README's event table is what host developers build against: it must name
// every event type and every key the builders write, with the key's JSON type,
// and nothing they do not write.
#include "GoldenEvents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace brisvale::host {
namespace {

using Fields = std::map<std::string, std::set<std::string>>;  // key -> JSON types

// The rows of the README's table under "| Event `type` |": each row's type and
// its "`key` (type)" pairs.
std::map<std::string, Fields> readmeEventTable() {
    std::ifstream file(std::string(BRISVALE_SOURCE_DIR) + "/README.md");
    std::map<std::string, Fields> table;
    bool inTable = false;
    for (std::string line; std::getline(file, line);) {
        if (line.starts_with("| Event `type` |")) {
            inTable = true;
            continue;
        }
        if (!inTable || line.starts_with("|---")) continue;
        if (!line.starts_with("| `")) break;
        std::smatch cell;
        if (!std::regex_search(line, cell, std::regex(R"(^\| `([a-z-]+)` \| ([^|]*) \|)"))) break;
        Fields& fields = table[cell[1]];
        const std::string listed = cell[2];
        const std::regex pair(R"(`([A-Za-z]+)` \(([a-z ]+)\))");
        for (auto it = std::sregex_iterator(listed.begin(), listed.end(), pair); it != std::sregex_iterator(); ++it) {
            fields[(*it)[1]].insert((*it)[2]);
        }
    }
    return table;
}

std::string jsonType(const Event& value) {
    if (value.is_boolean()) return "boolean";
    if (value.is_number_integer()) return "integer";
    if (value.is_number()) return "number";
    if (value.is_string()) return "string";
    if (value.is_array()) return "list of strings";
    return "?";
}

TEST(ReadmeEvents, TheTableNamesEveryEventAndKeyTheBuildersWrite) {
    const auto readme = readmeEventTable();
    ASSERT_FALSE(readme.empty()) << "no event table in README.md";

    std::map<std::string, Fields> written;
    for (const auto& golden : goldenEvents()) {
        Fields& fields = written[golden.event.at("type").get<std::string>()];
        for (const auto& [key, value] : golden.event.items()) {
            if (key != "type") fields[key].insert(jsonType(value));
        }
    }

    for (const auto& [type, fields] : written) {
        ASSERT_TRUE(readme.contains(type)) << "README lacks the event " << type;
        const Fields& documented = readme.at(type);
        for (const auto& [key, types] : fields) {
            ASSERT_TRUE(documented.contains(key)) << "README lacks " << type << "." << key;
            for (const auto& kind : types) {
                // A "number" may be written as an integer (the final "level" 0).
                const bool fits = documented.at(key).contains(kind) ||
                                  (kind == "integer" && documented.at(key).contains("number"));
                EXPECT_TRUE(fits) << type << "." << key << " is written as " << kind;
            }
        }
        for (const auto& [key, types] : documented) {
            EXPECT_TRUE(fields.contains(key)) << "README lists " << type << "." << key << ", which no builder writes";
        }
    }
    for (const auto& [type, fields] : readme) {
        EXPECT_TRUE(written.contains(type)) << "README lists the event " << type << ", which no builder writes";
    }
}

}  // namespace
}  // namespace brisvale::host
