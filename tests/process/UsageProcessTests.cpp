// brisvale-audio as a person at a terminal meets it: --help and --version,
// while every other invalid command line stays the host's JSON error.
#include "host/Options.h"
#include "support/Process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brisvale::testing {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kNoServer{"PULSE_SERVER=unix:/nonexistent/brisvale-test", "XDG_RUNTIME_DIR=/nonexistent"};

std::string sourceFile(const std::string& relative) {
    std::ifstream file(std::string(BRISVALE_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The one version of the project, as CMakeLists.txt declares it.
std::string projectVersion() {
    const std::string lists = sourceFile("CMakeLists.txt");
    const std::string declaration = "project(brisvale VERSION ";
    const auto at = lists.find(declaration);
    if (at == std::string::npos) return "?";
    const auto begin = at + declaration.size();
    return lists.substr(begin, lists.find_first_not_of("0123456789.", begin) - begin);
}

Completed run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), BRISVALE_AUDIO_BINARY);
    return runToEnd(arguments, "", 20s, kNoServer);
}

TEST(Usage, HelpNamesEveryOptionTheCommandLineAcceptsAsDoesTheManualPage) {
    const std::string manual = sourceFile("doc/brisvale-audio.1.scd");
    ASSERT_FALSE(manual.empty());
    // --help wins wherever it stands, over the one-shot modes and capture.
    for (const auto& arguments : std::vector<std::vector<std::string>>{
             {"--help"}, {"--source", "me", "--help"}, {"--list-devices", "--help"}, {"--help", "--version"}}) {
        const auto done = run(arguments);
        EXPECT_EQ(done.status, 0);
        EXPECT_EQ(done.err, "");
        EXPECT_TRUE(done.out.starts_with("Usage: brisvale-audio ")) << done.out;
        for (const auto& option : host::kOptions) {
            // At the margin of the option list, followed by its value or meaning.
            const std::string row = "\n  " + std::string(option.name);
            EXPECT_TRUE(done.out.find(row + " ") != std::string::npos || done.out.find(row + "\n") != std::string::npos)
                << option.name;
            EXPECT_NE(manual.find("*" + std::string(option.name) + "*"), std::string::npos)
                << option.name << " is not in doc/brisvale-audio.1.scd";
        }
        for (const std::string_view section : {"Exit status:", "Environment:", "PULSE_SERVER"}) {
            EXPECT_NE(done.out.find(section), std::string::npos) << section;
        }
    }
}

TEST(Usage, VersionIsTheProjectsVersion) {
    const auto done = run({"--version"});
    EXPECT_EQ(done.status, 0);
    EXPECT_EQ(done.out, "brisvale-audio " + projectVersion() + "\n");
    EXPECT_EQ(done.err, "");
}

// Short forms, equals forms and unknown words are not options: a host that
// passes them gets the same "error" event as for a missing --source.
TEST(Usage, AnythingElseStaysTheHostsError) {
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"-h"}, {"--bogus"}, {"--help=1"}, {"-V"}}) {
        const auto done = run(arguments);
        EXPECT_EQ(done.status, 1) << arguments[0];
        EXPECT_EQ(done.out,
                  R"({"message":"Choose one audio source per helper: --source me or --source them.","type":"error"})"
                  "\n")
            << arguments[0];
    }
}

}  // namespace
}  // namespace brisvale::testing
