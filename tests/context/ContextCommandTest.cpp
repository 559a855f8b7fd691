// brisvale-context driven through pipes: output form, procedures, limits.
#include "ContextRun.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace brisvale::testing {
namespace {

// Runs the reader as a separate process and judges each run by exit status, standard output and
// standard error together. Success means status 0, nothing on standard error and a JSON object on
// standard output; a refusal means status 1, one failure line and no output. Each test writes its
// own PDF into a temporary folder, so no test depends on another's files.
const std::string invalidPdf = "PDF is invalid, empty, or password protected";
const std::string invalidImage = "Image is invalid or unsupported";
const std::string previewNotice =
    "Visual previews include the first 8 pages; text is extracted from all pages unless noted.";
const std::string truncationNotice = "Extracted text is limited to the first 200,000 characters.";

std::vector<FixturePage> textPages(int count) {
    std::vector<FixturePage> pages;
    for (int i = 1; i <= count; ++i) pages.push_back({612, 792, {"Page body number " + std::to_string(i)}});
    return pages;
}

// A fatal assertion here leaves only this helper; the calling test goes on with its own checks.
void expectSuccess(const ContextRun& run) {
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(run.result.is_object()) << run.out.substr(0, 200);
}

void expectFailure(const ContextRun& run, const std::string& message) {
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, failureLine(message));
    EXPECT_EQ(run.out, "");
}

TEST(ContextCommand, WritesExactlyTheResultObjectForAPdf) {
    TemporaryFolder folder;
    const auto path = folder.file("two.pdf");
    writePdf(path, {{612, 792, {"Alpha line"}}, {612, 792, {"Bravo line"}}});
    const ContextRun run = runContext({path});
    expectSuccess(run);
    // The closing brace must be the very last byte, so even a trailing newline would fail.
    EXPECT_EQ(run.out.back(), '}');
    EXPECT_EQ(run.result.size(), 3u);
    EXPECT_EQ(run.result["text"], "\n[Page 1]\nAlpha line\n[Page 2]\nBravo line");
    EXPECT_EQ(run.result["notice"], "");
    ASSERT_EQ(run.result["images"].size(), 2u);
    for (const auto& image : run.result["images"]) {
        const std::string url = image;
        EXPECT_EQ(url.find('\n'), std::string::npos);
        const DecodedJpeg preview = decodePreview(url);
        // Both sides are twice the page's size in points: 612 x 792 becomes 1224 x 1584.
        EXPECT_EQ(preview.width, 1224);
        EXPECT_EQ(preview.height, 1584);
    }
}

TEST(ContextCommand, RefusesAnythingButOneArgument) {
    TemporaryFolder folder;
    const auto path = folder.file("one.pdf");
    writePdf(path, textPages(1));
    expectFailure(runContext({}), "Choose a context file");
    // The file itself is readable, so only the number of arguments can be the cause.
    expectFailure(runContext({path, path}), "Choose a context file");
}

// A host that started the reader with standard output closed cannot get the
// result: the run fails, and gives no false reason for it.
TEST(ContextCommand, StandardOutputClosedAtStartFailsWithoutAFalseReason) {
    TemporaryFolder folder;
    const auto path = folder.file("one.pdf");
    writePdf(path, textPages(1));
    // With sh -c, the first word after the script becomes $0 and the others $@. The exec replaces
    // the shell, so the status seen is the command's own.
    const std::vector<std::string> closingOutput = {"/bin/sh", "-c", "exec \"$0\" \"$@\" >&-"};
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{path}, {"--help"}}) {
        const ContextRun run = runContext(arguments, closingOutput);
        EXPECT_EQ(run.status, 1) << arguments[0];
        EXPECT_EQ(run.err, "") << arguments[0];
    }
}

}  // namespace
}  // namespace brisvale::testing
