// The pure parts of the reader: the size rule, trimming and the cluster cut.
#include "ContextText.h"
#include "ReadContext.h"
#include "Rendering.h"

#include <gtest/gtest.h>

namespace brisvale::context {
namespace {

TEST(SizeRule, MatchesTheWorkedSizes) {
    struct Case {
        double width, height, target, cap;
        PixelSize expected;
    };
    // The expected sizes scale by the smaller of the cap and target / longer side, drop the
    // fraction and keep each side at least 1. 595 x 842 scales by 1600 / 842, about 1.9002, so
    // 1130.6 becomes 1130; 612 x 792 would allow 2.02 and is held at 2; 5000 x 2 scales by 0.32,
    // and its height of 0.64 is raised to 1.
    const std::vector<Case> cases = {
        {612, 792, 1600, 2, {1224, 1584}},  {595, 842, 1600, 2, {1130, 1600}}, {2000, 1000, 1600, 2, {1600, 800}},
        {300, 200, 1600, 2, {600, 400}},    {0, 0, 1600, 2, {1, 1}},           {1078, 1078, 1600, 2, {1599, 1599}},
        {4000, 3000, 1600, 1, {1600, 1200}}, {800, 600, 1600, 1, {800, 600}},  {5000, 2, 1600, 1, {1600, 1}},
        {1600, 1600, 1600, 1, {1600, 1600}}, {1601, 1, 1600, 1, {1600, 1}},    {0.4, 0.4, 1600, 1, {1, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sizeRule(c.width, c.height, c.target, c.cap), c.expected) << c.width << " x " << c.height;
    }
}

TEST(PageText, TrimsWhiteSpaceAndLineBreaksOnly) {
    // The no-break space, line separator and ideographic space go at the ends, while U+0085 inside
    // the text stays.
    EXPECT_EQ(trimmedPageText(" \t\r\n\u00a0\u2028\u3000 Text \u0085 inside \u2029\f\v"), "Text \u0085 inside");
    EXPECT_EQ(trimmedPageText(" \n \n "), "");
    EXPECT_EQ(trimmedPageText("\u200bword\u200b"), "\u200bword\u200b");  // zero width space is Cf
}

TEST(PageText, LosesBidiControlsOnly) {
    EXPECT_EQ(withoutBidiControls("\u202B\u05E9\u05DC\u05D5\u05DD\u202C \u202ATotal: 42\u202C"),
              "\u05E9\u05DC\u05D5\u05DD Total: 42");
    // Isolates and direction marks go as well as the embeddings above; the next check keeps other
    // non-ASCII letters unchanged.
    EXPECT_EQ(withoutBidiControls("\u2067a\u2069\u200Eb\u200Fc\u061C"), "abc");
    EXPECT_EQ(withoutBidiControls("caf\u00E9 \u05D0"), "caf\u00E9 \u05D0");
}

TEST(SectionText, CountsAndCutsWholeClusters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
    const std::string accented = "e\u0301";
    // The four are the joined family, the e with its combining accent, CR LF, and the thumb with
    // its skin tone.
    EXPECT_EQ(countClusters(family + accented + "\r\n" + "\U0001F44D\U0001F3FD"), 4u);

    SectionText exact;
    // append returns true only when the text passes the limit: nine letters and the family make
    // exactly 10, so nothing is cut yet.
    EXPECT_FALSE(exact.append(std::string(9, 'a') + family, 10));
    EXPECT_EQ(exact.text(), std::string(9, 'a') + family);

    SectionText over;
    EXPECT_FALSE(over.append(std::string(8, 'a'), 10));
    // Eight letters, b and the family reach 10; the accented e would be the 11th, and both of its
    // code points go together.
    EXPECT_TRUE(over.append("b" + family + accented, 10));  // the 11th cluster goes, whole
    EXPECT_EQ(over.text(), std::string(8, 'a') + "b" + family);

    SectionText crlf;  // CR LF across two sections is one cluster
    EXPECT_FALSE(crlf.append(std::string(9, 'a') + "\r", 10));
    // The CR was already the 10th cluster and the LF joins it, so the count stays 10. Counting
    // each section on its own would make 11 and cut the LF.
    EXPECT_FALSE(crlf.append("\n", 10));
    EXPECT_TRUE(crlf.append("x", 10));
    EXPECT_EQ(crlf.text(), std::string(9, 'a') + "\r\n");
}

TEST(ReadContextPath, ExtensionIsTheLastDotOfTheLastComponent) {
    EXPECT_EQ(ReadContext::pathExtension("/a/Report.PDF"), "pdf");
    EXPECT_EQ(ReadContext::pathExtension("/a/scan.pdf.png"), "png");
    // A dot in a folder's name gives no extension, nor does a name's leading dot or a dot with
    // nothing after it. A slash at the end is ignored.
    EXPECT_EQ(ReadContext::pathExtension("/a.pdf/file"), "");
    EXPECT_EQ(ReadContext::pathExtension("/a/.pdf"), "");
    EXPECT_EQ(ReadContext::pathExtension("/a/notes."), "");
    EXPECT_EQ(ReadContext::pathExtension("/a/b.pdf/"), "pdf");
}

}  // namespace
}  // namespace brisvale::context
