// Files for the context reader's tests: PDFs drawn with cairo (text layer, or
// text only as a picture), hand-written PDFs for odd structures, PNG images.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brisvale::testing {

class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct FixturePage {
    double width = 612;
    double height = 792;
    std::vector<std::string> lines;  // drawn from the top left, one under the other
    enum class Text { layer, pictureOnly } text = Text::layer;
    double fontSize = 28;
    // A scan stored sideways: the picture turned a quarter counter-clockwise on
    // a page of swapped size, which a /Rotate 90 shows upright (see rotatePage).
    bool sideways = false;
};

void writePdf(const std::string& path, const std::vector<FixturePage>& pages);

// A one-page PDF whose lines are laid out by Pango as a PDF writer lays out
// text: right-to-left scripts shaped and placed right to left.
void writeLaidOutPdf(const std::string& path, const std::vector<std::string>& lines);

// A PNG of the given size: white (or transparent) with the lines in black.
void writePng(const std::string& path, int width, int height, const std::vector<std::string>& lines,
              bool transparentBackground = false, double fontSize = 40);

// A PNG like a table of contents: each line of text underlined by a thin rule,
// with specks in the margins, on which the text engine finds lines without words.
void writeRuledPng(const std::string& path, const std::vector<std::string>& lines);

// Sets /Rotate of every page of a PDF (with qpdf).
void rotatePages(const std::string& path, int degrees);

// A PDF written object by object, pages given as their dictionaries' extra
// entries and content streams; offsets and the cross-reference table are
// computed.
struct RawPage {
    std::string entries;  // e.g. "/MediaBox [0 0 300 200] /Rotate 90"
    std::string content;  // the page's content stream
    std::string xobjects;  // the resources' /XObject entries, e.g. "/Im1 6 0 R"
};
// `objects` follow the pages': the first is numbered 4 + 2 * pages.size().
std::string rawPdf(const std::vector<RawPage>& pages, const std::vector<std::string>& objects = {});

// An image object of one grey, `width` x `height` RGB pixels, compressed with
// Flate: a picture of hundreds of megabytes in a few hundred kilobytes.
std::string greyPicture(int width, int height);

// An image object that declares `width` x `height` grey pixels but holds only
// a few rows: the renderer still makes a surface of the declared size.
std::string declaredPicture(int width, int height);

// A stream object with the given dictionary entries.
std::string streamObject(const std::string& entries, const std::string& content);

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Runs a tool of the machine (qpdf); fails the test when it does not succeed.
void runTool(const std::vector<std::string>& arguments);

}  // namespace brisvale::testing
