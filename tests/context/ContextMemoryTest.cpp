// Files built to take memory: pictures far larger than a preview needs, deep
// nesting of graphics states, and drawing under an address-space limit.
#include "ContextRun.h"
#include "FileContent.h"
#include "Fixtures.h"
#include "MemoryBudget.h"
#include "PdfBytes.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>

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

TEST(ContextMemory, AnOversizeInlinePictureIsFoundAfterAnotherInlinePicture) {
    // The first picture's data ends at "EI" and any byte that PDF counts as
    // white space, NUL included: the drawing that follows it is surveyed.
    const std::string oversize = " q 30 0 0 30 100 10 cm BI /W 20000 /H 20000 /CS /G /BPC 1 ID x EI Q";
    for (const std::string& ending : {std::string(" EI "), std::string(" EI\n"), std::string(" EI\0", 4)}) {
        const std::string content =
            "q 50 0 0 50 10 10 cm BI /W 4 /H 4 /CS /G /BPC 8 ID " + std::string(16, '\x80') + ending + "Q" + oversize;
        const context::DocumentSurvey survey = context::surveyDocument(
            context::FileContent::fromBytes(rawPdf({{"/MediaBox [0 0 300 200]", content}})), 1);
        ASSERT_EQ(survey.pages.size(), 1u);
        EXPECT_FALSE(survey.pages[0].drawable) << "ending " << ending.size() << " bytes: " << static_cast<int>(ending.back());
    }
}

// One page whose content is `content` with the given resources (objects 1 to
// 5: catalogue, page tree, page, content, Helvetica as /F1); `objects` follow
// from number 6.
std::string onePage(const std::string& resources, const std::string& content, const std::vector<std::string>& objects,
                    const std::string& contentEntries = "") {
    std::vector<std::string> all = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources << /Font << /F1 5 0 R >> " + resources +
            " >> /Contents 4 0 R >>",
        streamObject(contentEntries, content), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    all.insert(all.end(), objects.begin(), objects.end());
    return pdfFile(all);
}

const std::string keptText = "BT /F1 12 Tf 10 20 Td (Kept text) Tj ET";

// The highest resident memory of any process this test binary has waited for,
// its descendants included.
long peakChildMegabytes() {
    struct rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return usage.ru_maxrss / 1024;
}

TEST(ContextMemory, PicturesAreFoundWhereverTheyAreDrawnAndLeftOut) {
    // A 20000 x 20000 picture (1.6 GB decoded) drawn by a soft mask's group,
    // at the bottom of 20 nested forms, and by a Type 3 glyph: found and left
    // out, the text kept.
    const std::string drawPicture = "q 300 0 0 200 0 0 cm /Im1 Do Q";
    std::vector<std::string> nestedForms;
    for (int i = 0; i < 19; ++i) {
        nestedForms.push_back(streamObject("/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources << /XObject << "
                                           "/Fm " + std::to_string(7 + i) + " 0 R >> >>",
                                           "q /Fm Do Q"));
    }
    nestedForms.push_back(streamObject(
        "/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources << /XObject << /Im1 26 0 R >> >>", drawPicture));
    nestedForms.push_back(declaredPicture(20000, 20000));
    struct Case {
        std::string name, pdf, text = "\n[Page 1]\nKept text";
    };
    const std::vector<Case> cases = {
        {"soft-mask",
         onePage("/ExtGState << /GS1 << /SMask << /S /Luminosity /G 6 0 R >> >> >>",
                 "q /GS1 gs 0 0 1 rg 0 0 300 200 re f Q " + keptText,
                 {streamObject("/Type /XObject /Subtype /Form /Group << /S /Transparency /CS /DeviceGray >> "
                               "/BBox [0 0 300 200] /Resources << /XObject << /Im1 7 0 R >> >>",
                               drawPicture),
                  declaredPicture(20000, 20000)})},
        {"nested-forms", onePage("/XObject << /Fm 6 0 R >>", "/Fm Do " + keptText, nestedForms)},
        {"type3-glyph",
         onePage("/Font << /F1 5 0 R /T3 6 0 R >>", keptText + " BT /T3 100 Tf 10 100 Td (a) Tj ET",
                 {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                  "/CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 "
                  "/LastChar 97 /Widths [1000] /Resources << /XObject << /Im1 8 0 R >> >> >>",
                  streamObject("", "1000 0 0 0 1000 1000 d1 q 1000 0 0 1000 0 0 cm /Im1 Do Q"),
                  declaredPicture(20000, 20000)}),
         "\n[Page 1]\na\nKept text"},  // the glyph's character is text too
    };
    TemporaryFolder folder;
    for (const Case& c : cases) {
        const auto path = folder.file(c.name + ".pdf");
        writeFile(path, c.pdf);
        const ContextRun run = runContext({path});
        ASSERT_EQ(run.status, 0) << c.name << ": " << run.err;
        EXPECT_EQ(run.result["text"], c.text) << c.name;
        EXPECT_EQ(run.result["images"].size(), 1u) << c.name;
        EXPECT_LT(peakChildMegabytes(), 700) << c.name;
    }
}

TEST(ContextMemory, NestingInsideTypeThreeGlyphsAndDeepFormsIsCounted) {
    // A glyph procedure that saves the graphics state two million times, and
    // forms nested five thousand deep: beyond the budget, refused cleanly.
    TemporaryFolder folder;
    std::string deepGlyph = "1000 0 0 0 1000 1000 d1 ";
    for (int i = 0; i < 2'000'000; ++i) deepGlyph += "q ";
    deepGlyph += "0 0 1000 1000 re f";
    std::vector<std::string> chain;
    for (int i = 0; i < 5000; ++i) {
        chain.push_back(streamObject("/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources << /XObject << /Fm " +
                                         std::to_string(7 + i) + " 0 R >> >>",
                                     "/Fm Do"));
    }
    chain.push_back(streamObject("/Type /XObject /Subtype /Form /BBox [0 0 300 200]", "0 0 1 rg 0 0 300 200 re f"));
    struct Case {
        std::string name, pdf;
    };
    const std::vector<Case> cases = {
        {"deep-glyph",
         onePage("/Font << /F1 5 0 R /T3 6 0 R >>", keptText + " BT /T3 100 Tf 10 100 Td (a) Tj ET",
                 {"<< /Type /Font /Subtype /Type3 /FontBBox [0 0 1000 1000] /FontMatrix [0.001 0 0 0.001 0 0] "
                  "/CharProcs << /a 7 0 R >> /Encoding << /Type /Encoding /Differences [97 /a] >> /FirstChar 97 "
                  "/LastChar 97 /Widths [1000] >>",
                  streamObject("/Filter /FlateDecode", deflatedRows(deepGlyph, 1, 9))})},
        {"form-chain", onePage("/XObject << /Fm 6 0 R >>", "/Fm Do " + keptText, chain)},
    };
    for (const Case& c : cases) {
        const auto path = folder.file(c.name + ".pdf");
        writeFile(path, c.pdf);
        const ContextRun run = runContext({path});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, notEnoughMemory) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_LT(peakChildMegabytes(), 700) << c.name;
    }
}

TEST(ContextMemory, ObjectsSharedByAllPagesAreCountedOnce) {
    // 80 pages share one resource dictionary of 1,400 small pictures; each
    // page shows one of them. A form that draws itself is drawn once.
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
    const int pictures = 1400;
    const int firstPicture = 6;
    objects.push_back("");  // 4: the shared resources
    objects.push_back(streamObject("/Type /XObject /Subtype /Form /BBox [0 0 300 200] /Resources 4 0 R",
                                   "q 0.5 g 0 0 10 10 re f Q /Self Do"));  // 5
    std::string xobjects = "/Self 5 0 R ";
    for (int i = 0; i < pictures; ++i) {
        xobjects += "/Im" + std::to_string(i) + " " + std::to_string(firstPicture + i) + " 0 R ";
        objects.push_back(greyPicture(4, 4));
    }
    objects[3] = "<< /Font << /F1 3 0 R >> /XObject << " + xobjects + ">> >>";
    std::string kids;
    for (int page = 0; page < 80; ++page) {
        const int number = static_cast<int>(objects.size()) + 1;
        kids += std::to_string(number) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Resources 4 0 R /Contents " +
                          std::to_string(number + 1) + " 0 R >>");
        objects.push_back(streamObject("", "q 20 0 0 20 100 100 cm /Im" + std::to_string(page) +
                                               " Do Q /Self Do BT /F1 12 Tf 10 20 Td (Page " +
                                               std::to_string(page + 1) + ") Tj ET"));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count 80 >>";
    TemporaryFolder folder;
    const auto path = folder.file("shared.pdf");
    writeFile(path, pdfFile(objects));
    const ContextRun run = runContext({path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = run.result["text"];
    EXPECT_EQ(text.rfind("\n[Page 1]\nPage 1\n[Page 2]\nPage 2", 0), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("\n[Page 80]\nPage 80"), std::string::npos);
}

TEST(ContextMemory, WhatTheSurveyCannotForeseeEndsAtTheProcessLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot be bounded";
#endif
    // Each reading ends at its memory limit with the memory message:
    // - twenty million characters in 40 KB, whose text layout alone takes
    //   gigabytes;
    // - a damaged file (no cross-reference table) that names object
    //   20,000,000: Poppler makes room for every number up to it, over a
    //   gigabyte, and frees that room twice when it is refused.
    std::string spaced;
    spaced.reserve(40'000'000);
    for (int i = 0; i < 20'000'000; ++i) spaced += "a ";
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"text-bomb",
         onePage("", deflatedRows("BT /F1 1 Tf 0 0 Td (" + spaced + ") Tj ET", 1, 9), {}, "/Filter /FlateDecode")},
        {"object-twenty-million",
         "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n"
         "2 0 obj\n<< /Type /Pages /Kids [3 0 R] /Count 1 >>\nendobj\n"
         "3 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] >>\nendobj\n"
         "20000000 0 obj\n<< >>\nendobj\ntrailer\n<< /Size 4 /Root 1 0 R >>\n%%EOF\n"},
    };
    spaced.clear();
    for (const auto& c : cases) {
        TemporaryFolder folder;
        const auto path = folder.file(std::string(c.name) + ".pdf");
        writeFile(path, c.bytes);
        const ContextRun run = runContext({path});
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, notEnoughMemory) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        EXPECT_LT(peakChildMegabytes(), 700) << c.name;
    }
}

TEST(ContextMemory, AReadingUnderATighterLimitEndsWithOneFailureLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's shadow memory cannot be bounded";
#endif
    // Far below the process's own limit, allocations fail wherever they are
    // made, some where only an abort follows: the run still ends with one
    // failure line (the memory message, or the failure of the step that could
    // not get its memory) and exit status 1.
    TemporaryFolder folder;
    const auto path = folder.file("report.pdf");
    writePdf(path, {{612, 792, {"Quarterly report"}}});
    for (const int megabytes : {4, 8}) {
        const ContextRun run = runContext({path}, {"/usr/bin/prlimit", "--data=" + std::to_string(megabytes << 20)});
        EXPECT_EQ(run.status, 1) << megabytes;
        EXPECT_EQ(run.err.rfind("Could not read context: ", 0), 0u) << megabytes << ": " << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << megabytes << ": " << run.err;
        EXPECT_TRUE(run.out.empty()) << megabytes;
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
