#include "host/CommandLine.h"

#include <gtest/gtest.h>

namespace brisvale::host {
namespace {

struct LookupCase {
    std::string name;
    std::vector<std::string> arguments;
    std::string option;
    std::optional<std::string> expected;
};

class CommandLineValue : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CommandLineValue, TakesTheArgumentAfterTheFirstOccurrence) {
    const auto& c = GetParam();
    EXPECT_EQ(CommandLine(c.arguments).value(c.option), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineValue,
    ::testing::Values(
        LookupCase{"Value", {"prog", "--source", "me"}, "--source", "me"},
        LookupCase{"OptionLast", {"prog", "--source"}, "--source", std::nullopt},  // last argument: no value
        LookupCase{"OptionAbsent", {"prog"}, "--source", std::nullopt},
        LookupCase{"ValueLikeAFlag", {"prog", "--language", "--probe"}, "--language", "--probe"},  // taken verbatim
        LookupCase{"Repeated", {"prog", "--source", "them", "--source", "me"}, "--source", "them"},
        LookupCase{"EqualsForm", {"prog", "--source=me"}, "--source", std::nullopt},  // no equals form
        LookupCase{"ProgramPath", {"--source", "me"}, "--source", std::nullopt}),  // the program path is not an option
    [](const ::testing::TestParamInfo<LookupCase>& testInfo) { return testInfo.param.name; });

TEST(CommandLine, FlagsCountAnywhereAndOnlyExactly) {
    const CommandLine line({"prog", "x", "--pcm", "--PROBE", "--probe "});
    EXPECT_TRUE(line.has("--pcm"));
    EXPECT_FALSE(line.has("--probe"));
    EXPECT_FALSE(CommandLine({"--pcm"}).has("--pcm"));
    // A value that looks like a flag also sets it.
    EXPECT_TRUE(CommandLine({"prog", "--language", "--probe"}).has("--probe"));
}

}  // namespace
}  // namespace brisvale::host
