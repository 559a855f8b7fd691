// Files built to take memory: pictures far larger than a preview needs, deep
// nesting of graphics states, and drawing under an address-space limit.
#include "ContextRun.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

namespace brisvale::testing {
namespace {

const std::string notEnoughMemory = "Could not read context: There is not enough memory to read this file.\n";
const std::vector<std::string> oneProcessor = {"/usr/bin/taskset", "-c", "0"};

// The picture fills the rectangle from (50, 50) to (250, 150) of a 300 x 200
// page, whose bitmap is 600 x 400: its middle is at (300, 200).
RawPage picturePage(const std::string& text, int pictureObject) {
    return {"/MediaBox [0 0 300 200]",
            "q 200 0 0 100 50 50 cm /Im1 Do Q BT /F1 12 Tf 10 20 Td (" + text + ") Tj ET",
            "/Im1 " + std::to_string(pictureObject) + " 0 R"};
}

bool isGrey(const DecodedJpeg& image, int x, int y) {
    return image.at(x, y, 0) > 100 && image.at(x, y, 0) < 160;
}

TEST(ContextMemory, LeavesOversizePicturesOutOfTheDrawingAndKeepsTheText) {
    // 6000 x 6000 decodes to 144 MB; 1000 x 1000 to 4 MB. Page 3 shows the
    // large picture again, through a form.
    TemporaryFolder folder;
    const auto path = folder.file("large-picture.pdf");
    RawPage throughForm{"/MediaBox [0 0 300 200]", "/Fm1 Do BT /F1 12 Tf 10 20 Td (Form page) Tj ET", "/Fm1 12 0 R"};
    const std::string form =
        "<< /Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources << /XObject << /Im1 10 0 R >> >> /Length 32 >>"
        "\nstream\nq 200 0 0 100 50 50 cm /Im1 Do Q\nendstream";
    writeFile(path, rawPdf({picturePage("Large picture", 10), picturePage("Small picture", 11), throughForm},
                           {greyPicture(6000, 6000), greyPicture(1000, 1000), form}));
    const ContextRun run = runContext({path});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.result["text"], "\n[Page 1]\nLarge picture\n[Page 2]\nSmall picture\n[Page 3]\nForm page");
    ASSERT_EQ(run.result["images"].size(), 3u);
    const DecodedJpeg large = decodePreview(run.result["images"][0]);
    const DecodedJpeg small = decodePreview(run.result["images"][1]);
    const DecodedJpeg viaForm = decodePreview(run.result["images"][2]);
    EXPECT_GT(large.at(300, 200, 0), 240);  // left out: the page shows through
    EXPECT_TRUE(isGrey(small, 300, 200));
    EXPECT_GT(viaForm.at(300, 200, 0), 240);
}

TEST(ContextMemory, NestingBeyondTheBudgetFailsThePage) {
    TemporaryFolder folder;
    struct Case {
        int depth;
        bool readable;
    };
    for (const Case& c : {Case{100, true}, Case{1'000'000, false}}) {
        std::string content;
        for (int i = 0; i < c.depth; ++i) content += "q ";
        content += "BT /F1 12 Tf 10 20 Td (Deep) Tj ET";
        const auto path = folder.file("nested.pdf");
        writeFile(path, rawPdf({{"/MediaBox [0 0 300 200]", "BT /F1 12 Tf 10 20 Td (First) Tj ET"},
                                {"/MediaBox [0 0 300 200]", content}}));
        const ContextRun run = runContext({path});
        if (c.readable) {
            ASSERT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.result["text"], "\n[Page 1]\nFirst\n[Page 2]\nDeep");
        } else {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, notEnoughMemory);
            EXPECT_TRUE(run.out.empty());
        }
    }
}

TEST(ContextMemory, ADrawingThatRunsOutOfMemoryFailsItsPage) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory needs more address space than the limit";
#endif
    // Within the budget, but not within this address space: the 100 MB
    // surface of the 5000 x 5000 picture cannot be had, and the page is not
    // reported as drawn.
    TemporaryFolder folder;
    const auto path = folder.file("tight.pdf");
    writeFile(path, rawPdf({picturePage("Picture", 6)}, {greyPicture(5000, 5000)}));
    const ContextRun roomy = runContext({path}, oneProcessor);
    ASSERT_EQ(roomy.status, 0) << roomy.err;
    EXPECT_TRUE(isGrey(decodePreview(roomy.result["images"][0]), 300, 200));

    std::vector<std::string> limited = {"/usr/bin/prlimit", "--as=" + std::to_string(140 << 20)};
    limited.insert(limited.end(), oneProcessor.begin(), oneProcessor.end());
    const ContextRun tight = runContext({path}, limited);
    EXPECT_EQ(tight.status, 1);
    EXPECT_EQ(tight.err, notEnoughMemory);
    EXPECT_TRUE(tight.out.empty());
}

}  // namespace
}  // namespace brisvale::testing
