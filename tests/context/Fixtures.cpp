/*
 * Makes the files that the context tests read: PDFs and PNGs drawn with cairo, PDFs put together
 * from object text, and plain bytes. The drawing functions write straight to a path, while rawPdf
 * and the picture functions return strings, to be combined and then saved with writeFile. Each
 * drawing function releases its cairo context before it finishes or saves the surface, and checks
 * the status last. A failed ASSERT returns from the helper alone, so the calling test goes on
 * unless it checks for the failure itself.
 */
#include "Fixtures.h"

#include "PdfBytes.h"

#include "support/Process.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>

namespace brisvale::testing {

namespace {

// Destroying drops one reference, so a surface that a context still uses as its source outlives
// its unique_ptr.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

// Positions and font size all grow with scale, so a picture at scale 2 has the same layout as a
// text layer at scale 1. y is the baseline: size 28 gives 60, 104.8, 149.6 and so on, doubled at
// scale 2. Lines are neither wrapped nor moved to a new page.
void drawLines(cairo_t* cairo, const std::vector<std::string>& lines, double fontSize, double scale) {
    cairo_set_source_rgb(cairo, 0, 0, 0);
    cairo_select_font_face(cairo, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cairo, fontSize * scale);
    double y = 60 * scale;
    for (const auto& line : lines) {
        cairo_move_to(cairo, 40 * scale, y);
        cairo_show_text(cairo, line.c_str());
        y += fontSize * 1.6 * scale;
    }
}

}  // namespace

TemporaryFolder::TemporaryFolder() {
    // The random number keeps the folders of tests that run at the same time apart.
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() / ("brisvale-context-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
}

TemporaryFolder::~TemporaryFolder() {
    // With an error code remove_all reports a failure there instead of throwing, which in a
    // destructor would end the process.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// Needs at least one page, since the surface is created with the size of the first.
void writePdf(const std::string& path, const std::vector<FixturePage>& pages) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), pages.front().width, pages.front().height));
    Cairo cairo(cairo_create(surface.get()));
    for (const auto& page : pages) {
        // The size holds for the current page and must be set before anything is drawn on it.
        cairo_pdf_surface_set_size(surface.get(), page.width, page.height);
        if (page.text == FixturePage::Text::layer) {
            drawLines(cairo.get(), page.lines, page.fontSize, 1);
        } else {
            // The text only as pixels: a scan without a text layer.
            const double scale = 2;
            // A sideways page of 792 x 612 gets an upright picture of 612 x 792 points, which at
            // scale 2 is 1224 x 1584 pixels.
            const double uprightWidth = page.sideways ? page.height : page.width;
            const double uprightHeight = page.sideways ? page.width : page.height;
            Surface picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(uprightWidth * scale),
                                                       static_cast<int>(uprightHeight * scale)));
            Cairo painter(cairo_create(picture.get()));
            // A new RGB24 image is all zero, which is black: without this fill the black text
            // could not be seen.
            cairo_set_source_rgb(painter.get(), 1, 1, 1);
            cairo_paint(painter.get());
            drawLines(painter.get(), page.lines, page.fontSize, scale);
            painter.reset();
            // The turn and the scaling below would otherwise carry over to the next page, as
            // cairo_show_page keeps the transformation.
            cairo_save(cairo.get());
            if (page.sideways) {
                // The upright picture is page.height wide: turned, its top
                // left corner lands at the page's bottom left.
                cairo_translate(cairo.get(), 0, page.height);
                // With y pointing down, a negative angle turns counter-clockwise: a point (x, y)
                // of the picture lands at (y, page.height - x), so its top right corner comes to
                // the page's top left.
                cairo_rotate(cairo.get(), -M_PI / 2);
            }
            // One picture pixel becomes half a point, so the text appears as large as on a page
            // with a text layer.
            cairo_scale(cairo.get(), 1 / scale, 1 / scale);
            cairo_set_source_surface(cairo.get(), picture.get(), 0, 0);
            cairo_paint(cairo.get());
            cairo_restore(cairo.get());
        }
        cairo_show_page(cairo.get());
    }
    cairo.reset();
    // Finishing writes out what is left of the file, so only a status read afterwards can show a
    // failed write. The deleter still has to drop the surface.
    cairo_surface_finish(surface.get());
    ASSERT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS);
}

void writeLaidOutPdf(const std::string& path, const std::vector<std::string>& lines) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), 612, 792));
    Cairo cairo(cairo_create(surface.get()));
    // The layout is a GObject and is released by g_object_unref; the font description is not one
    // and has its own free function.
    std::unique_ptr<PangoLayout, void (*)(gpointer)> layout(pango_cairo_create_layout(cairo.get()), g_object_unref);
    std::unique_ptr<PangoFontDescription, void (*)(PangoFontDescription*)> font(
        pango_font_description_from_string("DejaVu Sans 20"), pango_font_description_free);
    pango_layout_set_font_description(layout.get(), font.get());
    double y = 60;
    for (const auto& line : lines) {
        pango_layout_set_text(layout.get(), line.c_str(), -1);
        // Pango places the top left corner of the layout here, not the baseline as cairo_show_text
        // does.
        cairo_move_to(cairo.get(), 40, y);
        pango_cairo_show_layout(cairo.get(), layout.get());
        y += 40;
    }
    cairo_show_page(cairo.get());
    cairo.reset();
    cairo_surface_finish(surface.get());
    ASSERT_EQ(cairo_surface_status(surface.get()), CAIRO_STATUS_SUCCESS);
}

void writePng(const std::string& path, int width, int height, const std::vector<std::string>& lines,
              bool transparentBackground, double fontSize) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
    Cairo cairo(cairo_create(surface.get()));
    // A new ARGB32 image is fully transparent, so leaving out the fill is all that a transparent
    // background takes.
    if (!transparentBackground) {
        cairo_set_source_rgb(cairo.get(), 1, 1, 1);
        cairo_paint(cairo.get());
    }
    drawLines(cairo.get(), lines, fontSize, 1);
    cairo.reset();
    ASSERT_EQ(cairo_surface_write_to_png(surface.get(), path.c_str()), CAIRO_STATUS_SUCCESS);
}

void writeRuledPng(const std::string& path, const std::vector<std::string>& lines) {
    const int width = 1200;
    // Each line takes 70 pixels: three lines give a height of 330, with baselines at 80, 150 and
    // 220 and the last rule at 245.
    const int height = 120 + 70 * static_cast<int>(lines.size());
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height));
    Cairo cairo(cairo_create(surface.get()));
    cairo_set_source_rgb(cairo.get(), 1, 1, 1);
    cairo_paint(cairo.get());
    cairo_set_source_rgb(cairo.get(), 0, 0, 0);
    cairo_select_font_face(cairo.get(), "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cairo.get(), 26);
    cairo_set_line_width(cairo.get(), 1.5);
    double y = 80;
    for (const auto& line : lines) {
        cairo_move_to(cairo.get(), 100, y);
        cairo_show_text(cairo.get(), line.c_str());
        // cairo_show_text leaves the current point at the end of the text, so the rule needs its
        // own start.
        cairo_move_to(cairo.get(), 100, y + 25);
        cairo_line_to(cairo.get(), 1100, y + 25);
        cairo_stroke(cairo.get());
        // The specks lie outside the rule's span of 100 to 1100, one in each margin. The stroke
        // has cleared the path, so the fill paints only these two squares.
        cairo_rectangle(cairo.get(), 1140, y - 5, 6, 6);
        cairo_rectangle(cairo.get(), 50, y + 35, 4, 4);
        cairo_fill(cairo.get());
        y += 70;
    }
    cairo.reset();
    ASSERT_EQ(cairo_surface_write_to_png(surface.get(), path.c_str()), CAIRO_STATUS_SUCCESS);
}

void rotatePages(const std::string& path, int degrees) {
    const std::string rotated = path + ".rotated";
    // qpdf writes to a second file, which then replaces the first. runTool accepts status 0 alone,
    // hence the option that lets mere warnings exit with 0.
    runTool({"/usr/bin/qpdf", "--warning-exit-0", "--rotate=" + std::to_string(degrees), "--", path, rotated});
    std::filesystem::rename(rotated, path);
}

std::string greyPicture(int width, int height) {
    // Three bytes make a pixel. Only this one row is held uncompressed: 10000 x 10000 pixels need
    // 30,000 bytes here and unpack to 300 million.
    const std::string row(static_cast<std::size_t>(width) * 3, '\x80');
    const std::string compressed = deflatedRows(row, height, 1);
    return "<< /Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " + std::to_string(height) +
           " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode /Length " +
           std::to_string(compressed.size()) + " >>\nstream\n" + compressed + "\nendstream";
}

std::string declaredPicture(int width, int height) {
    // One byte makes a pixel, and 64 rows are stored whatever the height: 1000 x 5000 declares
    // 5,000,000 bytes and holds 64,000.
    const std::string compressed = deflatedRows(std::string(static_cast<std::size_t>(width), '\x80'), 64, 1);
    return streamObject("/Type /XObject /Subtype /Image /Width " + std::to_string(width) + " /Height " +
                            std::to_string(height) + " /ColorSpace /DeviceGray /BitsPerComponent 8 /Filter /FlateDecode",
                        compressed);
}

std::string streamObject(const std::string& entries, const std::string& content) {
    // /Length counts the content alone, without the line feed before endstream.
    return "<< " + entries + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

std::string rawPdf(const std::vector<RawPage>& pages, const std::vector<std::string>& extraObjects) {
    // Objects: 1 catalog, 2 page tree, 3 font, then a page and its content per page.
    std::vector<std::string> objects;
    std::string kids;
    // Page i is object 4 + 2i and its content 5 + 2i: two pages are 4 and 6, their contents 5 and
    // 7, and the extra objects start at 8. pdfFile numbers by position, so the order of the
    // insertions below must match.
    for (std::size_t i = 0; i < pages.size(); ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (std::size_t i = 0; i < pages.size(); ++i) {
        // No /MediaBox is set here, so a page has one only if its entries give it.
        objects.push_back("<< /Type /Page /Parent 2 0 R /Resources << /Font << /F1 3 0 R >> /XObject << " +
                          pages[i].xobjects + " >> >> /Contents " +
                          std::to_string(5 + 2 * i) + " 0 R " + pages[i].entries + " >>");
        objects.push_back("<< /Length " + std::to_string(pages[i].content.size()) + " >>\nstream\n" +
                          pages[i].content + "\nendstream");
    }
    objects.insert(objects.end(), extraObjects.begin(), extraObjects.end());
    return pdfFile(objects);
}

void writeFile(const std::string& path, const std::string& bytes) {
    // Opening empties a file that exists already, and the stream's end on return closes it, so a
    // test can read the new bytes at once.
    std::ofstream file(path, std::ios::binary);
    file << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream content;
    // An empty file and one that cannot be opened both give an empty string.
    content << file.rdbuf();
    return content.str();
}

void runTool(const std::vector<std::string>& arguments) {
    const Completed completed = runToEnd(arguments);
    ASSERT_EQ(completed.status, 0) << arguments.front() << ": " << completed.err;
}

}  // namespace brisvale::testing
