// brisvale-context as a person at a terminal meets it: --help, --version, and
// a file that cannot be opened reported by the system's reason.
#include "ContextRun.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace brisvale::testing {
namespace {

// A file that cannot be opened gives an empty string and no error, so callers must check what they
// get before relying on it.
std::string sourceFile(const std::string& relative) {
    std::ifstream file(std::string(BRISVALE_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ContextUsage, HelpAndVersionAnswerOnStandardOutput) {
    // runContext also tries to parse this output as JSON because the status is 0; the parse does
    // not throw, and only the raw text is used here.
    const ContextRun help = runContext({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_TRUE(help.out.starts_with("Usage: brisvale-context FILE\n")) << help.out;
    const std::string manual = sourceFile("doc/brisvale-context.1.scd");
    ASSERT_FALSE(manual.empty());
    for (const std::string option : {"--help", "--version"}) {
        // The two spaces before and one after look for the option's own entry in the list, not a
        // mention inside a sentence.
        EXPECT_NE(help.out.find("  " + option + " "), std::string::npos) << option;
        // Asterisks mark bold text in the manual's scdoc source, so the option must appear there
        // in bold.
        EXPECT_NE(manual.find("*" + option + "*"), std::string::npos) << option << " is not in the manual page";
    }
    for (const std::string section : {"Exit status:", "Environment:", "Could not read context: "}) {
        EXPECT_NE(help.out.find(section), std::string::npos) << section;
    }

    // The one version of the project, as CMakeLists.txt declares it.
    const std::string lists = sourceFile("CMakeLists.txt");
    const std::string declaration = "project(brisvale VERSION ";
    const auto at = lists.find(declaration);
    ASSERT_NE(at, std::string::npos);
    const auto begin = at + declaration.size();
    // Takes the run of digits and dots after the declaration: "1.2.3 LANGUAGES CXX)" would give
    // "1.2.3".
    const std::string version = lists.substr(begin, lists.find_first_not_of("0123456789.", begin) - begin);
    const ContextRun answer = runContext({"--version"});
    EXPECT_EQ(answer.status, 0);
    EXPECT_EQ(answer.out, "brisvale-context " + version + "\n");

    // Only as the one argument: with more it is the host's usual failure.
    EXPECT_EQ(runContext({"--help", "x.pdf"}).err, failureLine("Choose a context file"));
}

TEST(ContextUsage, AFileThatCannotBeOpenedIsReportedByTheSystemsReason) {
    TemporaryFolder folder;
    // An ordinary file that a case below uses as if it were a folder, to get the system's "Not a
    // directory".
    writeFile(folder.file("plain.pdf"), "not a folder");
    writeFile(folder.file("secret.pdf"), "%PDF-1.4");
    // Others may list and enter the folder, so that the user nobody reaches secret.pdf and is
    // refused by the file's own mode, not by the folder's.
    std::filesystem::permissions(folder.file(""), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
    // With no permission bits even the owner is refused, so a run that is not root needs no change
    // of user.
    std::filesystem::permissions(folder.file("secret.pdf"), std::filesystem::perms::none);
    // Root reads any file: the unreadable one is tried as nobody.
    const std::vector<std::string> unprivileged =
        ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                                    "--clear-groups"}
                         : std::vector<std::string>{};
    // The prefix is put before the binary by runContext; only the unreadable file needs one, and
    // only when the tests run as root.
    struct Case {
        std::string path, reason;
        std::vector<std::string> prefix;
    };
    // The missing paths cover a PDF, an image and a relative name without an extension: all three
    // must give the same reason, whatever the kind of file.
    for (const Case& c : std::vector<Case>{{folder.file("missing.pdf"), "No such file or directory", {}},
                                           {folder.file("missing.png"), "No such file or directory", {}},
                                           {"missing-relative", "No such file or directory", {}},
                                           {folder.file("plain.pdf") + "/inner.pdf", "Not a directory", {}},
                                           {folder.file("secret.pdf"), "Permission denied", unprivileged}}) {
        const ContextRun run = runContext({c.path}, c.prefix);
        EXPECT_EQ(run.status, 1) << c.path;
        // The system's reason follows the opening words directly, without the generic description
        // that failureLine puts around a message.
        EXPECT_EQ(run.err, "Could not read context: " + c.reason + "\n") << c.path;
        EXPECT_EQ(run.out, "") << c.path;
    }
}

}  // namespace
}  // namespace brisvale::testing
