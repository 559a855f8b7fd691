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

private:
    std::filesystem::path path_;
};

struct FixturePage {
    double width = 612;
    double height = 792;
    std::vector<std::string> lines;  // drawn from the top left, one under the other
    enum class Text { layer, pictureOnly } text = Text::layer;
    double fontSize = 28;
};

void writePdf(const std::string& path, const std::vector<FixturePage>& pages);

// A PNG of the given size: white (or transparent) with the lines in black.
void writePng(const std::string& path, int width, int height, const std::vector<std::string>& lines,
              bool transparentBackground = false, double fontSize = 40);

// A PDF written object by object, pages given as their dictionaries' extra
// entries and content streams; offsets and the cross-reference table are
// computed.
struct RawPage {
    std::string entries;  // e.g. "/MediaBox [0 0 300 200] /Rotate 90"
    std::string content;  // the page's content stream
};
std::string rawPdf(const std::vector<RawPage>& pages);

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Runs a tool of the machine (qpdf); fails the test when it does not succeed.
void runTool(const std::vector<std::string>& arguments);

}  // namespace brisvale::testing
