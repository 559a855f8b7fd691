/*
 * Checks how program arguments are looked up: value() gives the argument after an option's first
 * occurrence, and has() tells whether a flag occurs. Both skip the first argument, the program
 * path, and compare whole strings.
 */
#include "host/CommandLine.h"

#include <gtest/gtest.h>

namespace brisvale::host {
namespace {

struct LookupCase {
    std::string name;
    std::vector<std::string> arguments;
    Option option;
    // Empty when value() must find nothing, whether the option is absent, last or written with an
    // equals sign.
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
        LookupCase{"Value", {"prog", "--source", "me"}, Option::Source, "me"},
        LookupCase{"OptionLast", {"prog", "--source"}, Option::Source, std::nullopt},  // last argument: no value
        LookupCase{"OptionAbsent", {"prog"}, Option::Source, std::nullopt},
        LookupCase{"ValueLikeAFlag", {"prog", "--language", "--probe"}, Option::Language, "--probe"},  // taken verbatim
        LookupCase{"Repeated", {"prog", "--source", "them", "--source", "me"}, Option::Source, "them"},
        LookupCase{"EqualsForm", {"prog", "--source=me"}, Option::Source, std::nullopt},  // no equals form
        LookupCase{"ProgramPath", {"--source", "me"}, Option::Source, std::nullopt}),  // the program path is not an option
    [](const ::testing::TestParamInfo<LookupCase>& testInfo) { return testInfo.param.name; });

TEST(CommandLine, FlagsCountAnywhereAndOnlyExactly) {
    // "--PROBE" differs from the flag in case and "--probe " in a trailing space, so neither
    // counts, while --pcm does although it follows a plain argument.
    const CommandLine line({"prog", "x", "--pcm", "--PROBE", "--probe "});
    EXPECT_TRUE(line.has(Option::Pcm));
    EXPECT_FALSE(line.has(Option::Probe));
    EXPECT_FALSE(CommandLine({"--pcm"}).has(Option::Pcm));
    // A value that looks like a flag also sets it.
    EXPECT_TRUE(CommandLine({"prog", "--language", "--probe"}).has(Option::Probe));
}

}  // namespace
}  // namespace brisvale::host
