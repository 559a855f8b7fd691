// brisvale-context without its modules: a file that needs one fails with the
// service's "unavailable" report, never as an invalid file; others still read.
#include "ContextRun.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brisvale::testing {
namespace {

// expectedError holds the message without the "Could not read context: " start and the line end;
// both are added where it is compared.
struct ModuleCase {
    const char* name;
    const char* file;
    std::string expectedError;  // empty: the file reads
};

TEST(ContextModules, AMissingModuleIsReportedAsUnavailable) {
    namespace fs = std::filesystem;
    // One installed module is enough to skip the whole test, since the failures expected below
    // need both to be absent.
    for (const char* module : {"libbrisvale-context-ocr.so", "libbrisvale-context-images.so"}) {
        if (fs::exists(fs::path(BRISVALE_MODULE_DIR) / module))
            GTEST_SKIP() << "installed on this machine: " << BRISVALE_MODULE_DIR << "/" << module;
    }
    TemporaryFolder folder;
    const auto program = folder.file("brisvale-context");
    // The program runs as a copy in the temporary folder, where only the fixtures lie beside it
    // and neither module does.
    fs::copy_file(BRISVALE_CONTEXT_BINARY, program);
    writePng(folder.file("note.png"), 400, 200, {"Hello"});
    // A pictureOnly page carries its words as an image, so reading it needs recognition; the typed
    // page has a text layer and must read without either module.
    writePdf(folder.file("scan.pdf"), {{612, 792, {"Scanned page"}, FixturePage::Text::pictureOnly}});
    writePdf(folder.file("text.pdf"), {{612, 792, {"Typed page"}}});

    const ModuleCase cases[] = {
        {"valid image", "note.png", "Image decoding is unavailable: its module could not be loaded."},
        {"scanned page", "scan.pdf", "Text recognition is unavailable: its module could not be loaded."},
        {"text layer", "text.pdf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // runContext would start the binary at its built path, so the copy is started directly.
        const Completed run = runToEnd({program, folder.file(c.file)}, {}, std::chrono::seconds(60));
        if (c.expectedError.empty()) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_NE(run.out.find("Typed page"), std::string::npos);
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "Could not read context: " + c.expectedError + "\n");
            EXPECT_EQ(run.out, "");
        }
    }
}

}  // namespace
}  // namespace brisvale::testing
