// The README's event table is what host developers build against: it must name
// every event type and every key the builders write, with the key's JSON type,
// and nothing they do not write.
#include "GoldenEvents.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

namespace brisvale::protocol {
namespace {

using Fields = std::map<std::string, std::set<std::string>>;  // key -> JSON types

// The text between the backticks that open at `from`, and where it ends.
std::optional<std::pair<std::string, std::size_t>> quoted(const std::string& text, std::size_t from) {
    const auto open = text.find('`', from);
    if (open == std::string::npos) return std::nullopt;
    const auto close = text.find('`', open + 1);
    if (close == std::string::npos) return std::nullopt;
    return std::pair{text.substr(open + 1, close - open - 1), close + 1};
}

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
        const auto type = quoted(line, 0);
        const auto cellEnd = type ? line.find(" |", type->second + 3) : std::string::npos;
        if (cellEnd == std::string::npos) break;
        Fields& fields = table[type->first];
        // "`key` (type)" pairs; a backticked word not followed by " (" is no key.
        for (auto key = quoted(line, type->second + 2); key && key->second < cellEnd; key = quoted(line, key->second)) {
            if (line.compare(key->second, 2, " (") != 0) continue;
            const auto close = line.find(')', key->second);
            fields[key->first].insert(line.substr(key->second + 2, close - key->second - 2));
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
}  // namespace brisvale::protocol
