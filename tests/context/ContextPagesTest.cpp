// PDF pages through brisvale-context: sizes, geometry, limits, recognition,
// the text cut, and the parallel page work against the one-worker run.
#include "ContextRun.h"
#include "Fixtures.h"
#include "PdfBytes.h"

#include "support/Process.h"

#include "FileContent.h"
#include "ReadContext.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace brisvale::testing {
namespace {

const std::string previewNotice =
    "Visual previews include the first 8 pages; text is extracted from all pages unless noted.";
const std::string truncationNotice = "Extracted text is limited to the first 200,000 characters.";
// A black block in the top left corner of a 300 x 200 page, and a word.
const std::string cornerBlock = "0 0 0 rg 0 150 60 50 re f BT /F1 20 Tf 80 100 Td (Hello) Tj ET";

// One processor: the page loop runs on the main thread, one page after the other.
const std::vector<std::string> oneProcessor = {"/usr/bin/taskset", "-c", "0"};

std::vector<FixturePage> textPages(int count) {
    std::vector<FixturePage> pages;
    for (int i = 1; i <= count; ++i) pages.push_back({612, 792, {"Page body number " + std::to_string(i)}});
    return pages;
}

// Text recognition fails for good when its model cannot be found.
ContextRun runWithoutModel(const std::string& path, const std::vector<std::string>& prefix = {}) {
    TemporaryFolder empty;
    const Completed completed = runToEnd([&] {
        std::vector<std::string> command = prefix;
        command.push_back(BRISVALE_CONTEXT_BINARY);
        command.push_back(path);
        return command;
    }(), {}, std::chrono::seconds(120), {"TESSDATA_PREFIX=" + empty.file("")});
    return {completed.status, completed.out, completed.err, {}};
}

std::string longTextPage() {
    std::string content = "BT /F1 2 Tf 2.4 TL 10 1490 Td ";
    for (int line = 0; line < 150; ++line) {
        std::string words;
        while (words.size() < 300) words += "The quick brown fox jumps over the lazy dog " + std::to_string(line) + " ";
        content += "(" + words.substr(0, 300) + ") '\n";
    }
    return content + "ET";
}

ContextRun expectSuccess(const std::vector<std::string>& arguments, const std::vector<std::string>& prefix = {}) {
    ContextRun run = runContext(arguments, prefix);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.result.is_object());
    return run;
}

bool isDark(const DecodedJpeg& image, int x, int y) { return image.at(x, y, 0) < 80 && image.at(x, y, 1) < 80; }
bool isWhite(const DecodedJpeg& image, int x, int y) { return image.at(x, y, 0) > 230 && image.at(x, y, 2) > 230; }

TEST(ContextPages, PreviewSizesFollowTheMediaBox) {
    struct Case {
        std::string entries;
        int width, height;
    };
    const std::vector<Case> cases = {
        {"/MediaBox [0 0 612 792]", 1224, 1584},
        {"/MediaBox [0 0 595 842]", 1130, 1600},
        {"/MediaBox [0 0 2000 1000]", 1600, 800},
        {"/MediaBox [0 0 300 200]", 600, 400},
        {"/MediaBox [0 0 1078 1078]", 1599, 1599},  // 1078 * (1600 / 1078) falls just short
        {"/MediaBox [0 0 300 200] /Rotate 90", 400, 600},  // the page's shape as a viewer shows it
        {"/MediaBox [0 0 300 200] /CropBox [50 50 250 150]", 600, 400},
        {"/MediaBox [0 0 10000000 10000000]", 1600, 1600},
    };
    TemporaryFolder folder;
    const auto path = folder.file("sizes.pdf");
    std::vector<RawPage> pages;
    for (const auto& c : cases) pages.push_back({c.entries, cornerBlock});
    writeFile(path, rawPdf(pages));
    const ContextRun run = expectSuccess({path});
    ASSERT_EQ(run.result["images"].size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DecodedJpeg preview = decodePreview(run.result["images"][i]);
        EXPECT_EQ(preview.width, cases[i].width) << cases[i].entries;
        EXPECT_EQ(preview.height, cases[i].height) << cases[i].entries;
    }
}

TEST(ContextPages, DrawsThePageTurnedByItsRotateAndClipsToTheCropBox) {
    // The 300 x 200 page's block (top left as defined): turned a quarter, the
    // page is 200 x 300 upright and fills a 400 x 600 bitmap at scale 2.
    struct Case {
        std::string entries;
        int width, height;
        int darkX, darkY;    // inside the block as a viewer shows the page
        int whiteX, whiteY;  // where the block would be drawn unturned, or blank
    };
    const std::vector<Case> cases = {
        {"/MediaBox [0 0 300 200]", 600, 400, 60, 50, 540, 350},
        {"/MediaBox [0 0 300 200] /Rotate 90", 400, 600, 350, 60, 60, 50},   // top right of the upright page
        {"/MediaBox [0 0 300 200] /Rotate 270", 400, 600, 50, 540, 60, 50},  // bottom left
        {"/MediaBox [0 0 300 200] /Rotate 180 /CropBox [0 0 300 200]", 600, 400, 540, 350, 60, 50},  // bottom right
        {"/MediaBox [0 0 300 200] /Rotate -270", 400, 600, 350, 60, 60, 50},
        {"/MediaBox [0 0 300 200] /Rotate 45", 600, 400, 60, 50, 540, 350},  // no quarter turn: upright
        {"/MediaBox [300 200 0 0]", 600, 400, 60, 50, 540, 350},  // corners in either order
    };
    std::vector<RawPage> pages;
    for (const auto& c : cases) pages.push_back({c.entries, cornerBlock});
    pages.push_back({"/MediaBox [0 0 300 200] /CropBox [100 0 300 200]", cornerBlock});
    TemporaryFolder folder;
    const auto path = folder.file("geometry.pdf");
    writeFile(path, rawPdf(pages));
    const ContextRun run = expectSuccess({path});
    ASSERT_EQ(run.result["images"].size(), cases.size() + 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const DecodedJpeg preview = decodePreview(run.result["images"][i]);
        ASSERT_EQ(preview.width, cases[i].width) << cases[i].entries;
        ASSERT_EQ(preview.height, cases[i].height) << cases[i].entries;
        EXPECT_TRUE(isDark(preview, cases[i].darkX, cases[i].darkY)) << cases[i].entries;
        EXPECT_TRUE(isWhite(preview, cases[i].whiteX, cases[i].whiteY)) << cases[i].entries;
    }
    const DecodedJpeg cropped = decodePreview(run.result["images"].back());
    EXPECT_TRUE(isWhite(cropped, 60, 50));  // outside the crop box
}

// Poppler's settings outlive the documents that draw: one process reads a
// PDF after another (as the fuzz target does) with their text and previews.
TEST(ContextPages, OneProcessReadsOnePdfAfterAnother) {
    const context::FileContent file = context::FileContent::fromBytes(rawPdf({{"/MediaBox [0 0 300 200]", cornerBlock}}));
    for (int run = 1; run <= 2; ++run) {
        const context::ContextResult result = context::ReadContext::readPdf(file, {.workers = 2});
        EXPECT_NE(result.text.find("Hello"), std::string::npos) << "run " << run;
        EXPECT_EQ(result.images.size(), 1u) << "run " << run;
    }
}

// Poppler makes its colour profiles when the first drawing state is made,
// unguarded; workers that made their first states at once freed a profile
// twice now and then, and the reading aborted ("not enough memory"). Valgrind's
// race detector sees the unordered first use whichever worker wins, so the
// rare abort does not have to happen for the test to catch it.
TEST(ContextPages, WorkersStartingTogetherShareNoUnguardedPopplerState) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "valgrind cannot run a sanitized program";
#else
    const std::string valgrind = "/usr/bin/valgrind";
    if (!std::filesystem::exists(valgrind)) GTEST_SKIP() << "no valgrind (scripts/setup.sh installs it)";
    TemporaryFolder folder;
    const auto path = folder.file("eight.pdf");
    writePdf(path, textPages(8));
    const ContextRun run =
        expectSuccess({path}, {valgrind, "--tool=helgrind", "--fair-sched=yes", "-q", "--log-file=" + folder.file("race.%p")});
    EXPECT_EQ(run.result["images"].size(), 8u);
    std::string reports;
    // Quiet: a log holds only what the detector found, in the program and in its reading child.
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        if (entry.path().filename().string().rfind("race.", 0) == 0) reports += readFile(entry.path().string());
    }
    EXPECT_EQ(reports.find("GfxState::GfxState"), std::string::npos) << reports.substr(0, 4000);
#endif
}

TEST(ContextPages, ReadsASidewaysScanAsAViewerShowsIt) {
    TemporaryFolder folder;
    const auto path = folder.file("sideways.pdf");
    FixturePage scan{792, 612, {"How to use bzip2", "Table of Contents"}, FixturePage::Text::pictureOnly};
    scan.sideways = true;
    writePdf(path, {scan});
    rotatePages(path, 90);
    const ContextRun run = expectSuccess({path});
    EXPECT_EQ(run.result["text"], "\n[Page 1]\nHow to use bzip2\nTable of Contents");
    const DecodedJpeg preview = decodePreview(run.result["images"][0]);
    // The upright page, at the full size that recognition also reads, as pdftoppm gives it.
    EXPECT_EQ(preview.width, 1224);
    EXPECT_EQ(preview.height, 1584);
    const Completed peer = runToEnd({"/usr/bin/pdftoppm", "-r", "144", "-f", "1", "-l", "1", "-png", path, folder.file("peer")});
    ASSERT_EQ(peer.status, 0) << peer.err;
    EXPECT_EQ(readFile(folder.file("peer-1.png")).substr(16, 8),
              std::string("\x00\x00\x04\xC8\x00\x00\x06\x30", 8));  // 1224 x 1584
}

TEST(ContextPages, LimitsPreviewsToEightPagesAndAddsTheNotice) {
    TemporaryFolder folder;
    for (int count : {8, 9}) {
        const auto path = folder.file(std::to_string(count) + ".pdf");
        writePdf(path, textPages(count));
        const ContextRun run = expectSuccess({path});
        EXPECT_EQ(run.result["images"].size(), 8u);
        EXPECT_EQ(run.result["notice"], count == 9 ? previewNotice : "");
        const std::string text = run.result["text"];
        EXPECT_NE(text.find("\n[Page " + std::to_string(count) + "]\nPage body number " + std::to_string(count)),
                  std::string::npos);
    }
}

TEST(ContextPages, ReadsEightyPagesAndRefusesEightyOne) {
    TemporaryFolder folder;
    const auto eighty = folder.file("80.pdf");
    writePdf(eighty, textPages(80));
    const ContextRun run = expectSuccess({eighty});
    const std::string text = run.result["text"];
    EXPECT_NE(text.find("\n[Page 80]\nPage body number 80"), std::string::npos);
    EXPECT_EQ(run.result["notice"], previewNotice);

    const auto eightyOne = folder.file("81.pdf");
    writePdf(eightyOne, textPages(81));
    const ContextRun refused = runContext({eightyOne});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, failureLine("Please split PDFs longer than 80 pages before importing"));
    EXPECT_EQ(refused.out, "");
}

TEST(ContextPages, RecognisesPagesWithoutTextIncludingBeyondThePreviews) {
    TemporaryFolder folder;
    const auto path = folder.file("scan.pdf");
    std::vector<FixturePage> pages = textPages(11);
    pages.front() = {612, 792, {"Quarterly revenue grew", "twelve percent"}, FixturePage::Text::pictureOnly};
    pages[8] = {612, 792, {"Shipping delayed until March"}, FixturePage::Text::pictureOnly};
    pages[3] = {612, 792, {}};                                 // blank, among the previews
    pages[9] = {612, 792, {}, FixturePage::Text::pictureOnly};  // a blank scan beyond them
    writePdf(path, pages);
    const ContextRun run = expectSuccess({path});
    const std::string text = run.result["text"];
    EXPECT_EQ(text.rfind("\n[Page 1]\nQuarterly revenue grew\ntwelve percent\n[Page 2]\n", 0), 0u) << text;
    EXPECT_NE(text.find("\n[Page 9]\nShipping delayed until March"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[Page 4]\n\n[Page 5]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\n[Page 10]\n\n[Page 11]\n"), std::string::npos) << text;
    EXPECT_EQ(run.result["images"].size(), 8u);

    // The same pages one after the other on one processor give the same bytes.
    const ContextRun sequential = expectSuccess({path}, oneProcessor);
    EXPECT_EQ(sequential.out, run.out);
}

TEST(ContextPages, CutsTheTextWhereItPassesTheLimitAndStops) {
    // About 45,000 characters on each page (Poppler gives at most about 50,000
    // of a page's text): the limit is passed on page 5 of 20.
    std::vector<RawPage> pages(20, RawPage{"/MediaBox [0 0 1500 1500]", longTextPage()});
    TemporaryFolder folder;
    const auto path = folder.file("long.pdf");
    writeFile(path, rawPdf(pages));
    const ContextRun run = expectSuccess({path});
    const std::string text = run.result["text"];
    EXPECT_EQ(text.size(), 200'000u);  // ASCII: one byte per character
    EXPECT_NE(text.find("\n[Page 5]\n"), std::string::npos);
    EXPECT_EQ(text.find("\n[Page 6]"), std::string::npos);
    EXPECT_EQ(run.result["images"].size(), 5u);
    EXPECT_EQ(run.result["notice"], truncationNotice + " " + previewNotice);

    const ContextRun sequential = expectSuccess({path}, oneProcessor);
    EXPECT_EQ(sequential.out, run.out);
}

TEST(ContextPages, AFailingPageEndsTheCommandWithOnlyItsFailure) {
    TemporaryFolder folder;
    const auto path = folder.file("fails-on-5.pdf");
    std::vector<FixturePage> pages = textPages(12);
    pages[4] = {612, 792, {"Scanned page"}, FixturePage::Text::pictureOnly};
    pages[10] = {612, 792, {"Another scan"}, FixturePage::Text::pictureOnly};
    writePdf(path, pages);
    const std::string failure =
        "Could not read context: Text recognition is unavailable: the English model could not be loaded. Install the "
        "tesseract-ocr-eng package, or point TESSDATA_PREFIX at a folder that holds eng.traineddata.\n";
    for (const auto& prefix : {std::vector<std::string>{}, oneProcessor}) {
        const ContextRun run = runWithoutModel(path, prefix);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, failure);
        EXPECT_EQ(run.out, "");
    }
}

TEST(ContextPages, ATextLayerOfOnlyWhiteSpaceGoesToRecognition) {
    // Without its model, recognition fails: the page with spaces and line
    // breaks (and a mark) reaches it, the page with a word does not.
    TemporaryFolder folder;
    const auto blank = folder.file("blank-layer.pdf");
    writeFile(blank, rawPdf({{"/MediaBox [0 0 300 200]", "BT /F1 20 Tf 10 100 Td (  ) Tj T* ( ) Tj ET 0 0 0 rg 0 150 60 50 re f"}}));
    const ContextRun failed = runWithoutModel(blank);
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("Text recognition is unavailable"), std::string::npos) << failed.err;

    const auto word = folder.file("word-layer.pdf");
    writeFile(word, rawPdf({{"/MediaBox [0 0 300 200]", "BT /F1 20 Tf 10 100 Td (  Word ) Tj ET"}}));
    const ContextRun read = runWithoutModel(word);
    ASSERT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(nlohmann::json::parse(read.out)["text"], "\n[Page 1]\nWord");
}

TEST(ContextPages, BlankPagesNeedNoTextEngine) {
    // Without its model any recognition fails; blank pages, with an empty text
    // layer or none, are read as "" all the same.
    TemporaryFolder folder;
    const auto path = folder.file("blank-pages.pdf");
    std::vector<FixturePage> pages = textPages(10);
    pages[1] = {612, 792, {}};
    pages[9] = {612, 792, {}, FixturePage::Text::pictureOnly};
    writePdf(path, pages);
    for (const auto& prefix : {std::vector<std::string>{}, oneProcessor}) {
        const ContextRun run = runWithoutModel(path, prefix);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string text = nlohmann::json::parse(run.out)["text"];
        EXPECT_NE(text.find("Page body number 1\n[Page 2]\n\n[Page 3]\nPage body number 3"), std::string::npos) << text;
        EXPECT_EQ(text.substr(text.size() - 11), "\n[Page 10]\n") << text;
    }
}

TEST(ContextPages, APageAfterTheCutIsNeverReached) {
    // The text passes the limit on page 5; page 6 has no text and would fail.
    std::vector<RawPage> pages(5, RawPage{"/MediaBox [0 0 1500 1500]", longTextPage()});
    pages.push_back({"/MediaBox [0 0 300 200]", "0 0 0 rg 10 10 100 100 re f"});
    TemporaryFolder folder;
    const auto path = folder.file("cut-before-failure.pdf");
    writeFile(path, rawPdf(pages));
    const ContextRun run = runWithoutModel(path);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(nlohmann::json::parse(run.out)["notice"], truncationNotice);
}

// pdftotext's text of the one page: form feed and white space around it
// removed, and the bidirectional embeddings it wraps right-to-left runs in.
std::string peerText(const std::string& path) {
    const Completed peer = runToEnd({"/usr/bin/pdftotext", "-enc", "UTF-8", path, "-"});
    EXPECT_EQ(peer.status, 0) << peer.err;
    std::string text;
    for (std::size_t i = 0; i < peer.out.size(); ++i) {
        // U+202A to U+202E are E2 80 AA to E2 80 AE in UTF-8.
        if (peer.out.compare(i, 2, "\xE2\x80") == 0 && i + 2 < peer.out.size() &&
            static_cast<unsigned char>(peer.out[i + 2]) >= 0xAA && static_cast<unsigned char>(peer.out[i + 2]) <= 0xAE) {
            i += 2;
            continue;
        }
        text += peer.out[i];
    }
    const auto first = text.find_first_not_of(" \n\f");
    const auto last = text.find_last_not_of(" \n\f");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

TEST(ContextPages, FormValuesAndNotesAreTextWherePdftotextPutsThem) {
    // A filled-in field without an appearance of its own (the viewer makes it
    // from the value) and a free-text note.
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R /AcroForm << /Fields [6 0 R] /NeedAppearances true /DA (/Helv 0 Tf 0 g) "
        "/DR << /Font << /Helv 5 0 R >> >> >> >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >> /Contents 4 0 R "
        "/Annots [6 0 R 7 0 R] >>",
        streamObject("", "BT /F1 14 Tf 72 720 Td (Application for a permit) Tj 0 -40 Td (Name:) Tj ET"),
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (name) /V (Jane Q. Public) /Rect [130 672 400 692] "
        "/DA (/Helv 12 Tf 0 g) /F 4 /P 3 0 R >>",
        "<< /Type /Annot /Subtype /FreeText /Rect [72 500 300 530] /Contents (approved by legal) "
        "/DA (/Helv 12 Tf 0 g) /F 4 /P 3 0 R >>"};
    TemporaryFolder folder;
    const auto path = folder.file("form.pdf");
    writeFile(path, pdfFile(objects));
    const ContextRun run = runContext({path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = run.result["text"];
    EXPECT_EQ(text, "\n[Page 1]\n" + peerText(path));
    EXPECT_NE(text.find("Jane Q. Public"), std::string::npos) << text;
    EXPECT_NE(text.find("approved by legal"), std::string::npos) << text;
    EXPECT_LT(text.find("Name:"), text.find("Jane Q. Public")) << text;
}

TEST(ContextPages, RightToLeftTextComesInLogicalOrderWithoutBidiControls) {
    TemporaryFolder folder;
    const auto path = folder.file("rtl.pdf");
    writeLaidOutPdf(path, {"\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD",  // Hebrew: hello world
                           "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",  // Arabic
                           "Total: 42 \u05E9\u05E7\u05DC\u05D9\u05DD"});
    const ContextRun run = runContext({path});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string text = run.result["text"];
    // The text layer is read, not recognised as a picture.
    EXPECT_EQ(text, "\n[Page 1]\n" + peerText(path));
    EXPECT_NE(text.find("\u05E9\u05DC\u05D5\u05DD \u05E2\u05D5\u05DC\u05DD"), std::string::npos) << text;
    EXPECT_NE(text.find("\u0645\u0631\u062D\u0628\u0627"), std::string::npos) << text;
    for (const char* control : {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2069", "\u200F"}) {
        EXPECT_EQ(text.find(control), std::string::npos) << text;
    }
}

}  // namespace
}  // namespace brisvale::testing
