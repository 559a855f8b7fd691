// Writes the files that scripts/bench-context.sh measures with, and the demo
// sample: text PDFs (one with blank pages), scanned PDFs without a text layer,
// a PNG with text, and hostile PDFs whose pictures are far larger than a page
// preview needs.
//   make-context-fixtures FOLDER
#include "PdfBytes.h"

#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// Gives up one reference only. Cairo counts references, so a context or source pattern that still
// uses the surface keeps it alive after its Surface has gone.
struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

// drawParagraphs() picks from this list modulo 8, so it must hold at least eight entries; with
// fewer, the index would run past the end.
const char* const sentences[] = {
    "The committee reviewed the quarterly figures and approved the revised budget.",
    "Shipping costs rose in the second half, mostly because of fuel surcharges.",
    "Customer support answered most requests within one working day.",
    "The new warehouse in the north opens in March with forty staff.",
    "Marketing proposes a smaller print campaign and more online video.",
    "Two suppliers missed delivery dates; both have agreed to penalties.",
    "Training for the billing system starts next week for all teams.",
    "The board asks for a plan to reduce energy use by ten percent.",
};

// Lays text out in page points and multiplies each position and the font size by scale, so a
// picture gets the same layout as a PDF page. Baselines start at 72 and lie 16 apart: 40 lines end
// at 72 + 39 * 16 = 696, inside the 792-point page. Nothing here wraps or clips, so the caller
// chooses a line count that fits.
void drawParagraphs(cairo_t* cairo, int page, double scale, int lines) {
    cairo_set_source_rgb(cairo, 0, 0, 0);
    cairo_select_font_face(cairo, "DejaVu Serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cairo, 11 * scale);
    for (int line = 0; line < lines; ++line) {
        cairo_move_to(cairo, 54 * scale, (72 + line * 16) * scale);
        const std::string text = line == 0 ? "Section " + std::to_string(page + 1) + ": operations report"
                                           : sentences[(page + line) % 8];
        cairo_show_text(cairo, text.c_str());
    }
}

// Every `blankEvery`-th page (0: none) is left blank, as a manual's chapter
// ends are.
void writeTextPdf(const std::string& path, int pages, int blankEvery = 0) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), 612, 792));
    Cairo cairo(cairo_create(surface.get()));
    for (int page = 0; page < pages; ++page) {
        // The zero test comes first because it also guards the modulo. With blankEvery 4, the
        // indexes 3, 7, 11 and so on draw nothing, yet the page is still shown below, so it counts
        // as an empty page in the file.
        if (blankEvery == 0 || page % blankEvery != blankEvery - 1) drawParagraphs(cairo.get(), page, 1, 40);
        cairo_show_page(cairo.get());
    }
}

// Pages that carry their text only as a picture of `dpi` dots per inch, as a
// scanner makes them.
void writeScannedPdf(const std::string& path, int pages, int lines, int dpi = 144) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), 612, 792));
    Cairo cairo(cairo_create(surface.get()));
    // PDF units are 72 to the inch, so this is pixels per point: 144 dpi gives 2 and a picture of
    // 1224 x 1584 pixels for the 612 x 792 page.
    const double scale = dpi / 72.0;
    for (int page = 0; page < pages; ++page) {
        Surface picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, static_cast<int>(612 * scale),
                                                   static_cast<int>(792 * scale)));
        Cairo painter(cairo_create(picture.get()));
        cairo_set_source_rgb(painter.get(), 1, 1, 1);
        cairo_paint(painter.get());
        drawParagraphs(painter.get(), page, scale, lines);
        painter.reset();
        cairo_save(cairo.get());
        // Shrinks the picture back to page size, one pixel covering 1 / scale points. The scale
        // belongs to the context and outlives cairo_show_page(), so without the save and restore
        // around it the second page at 144 dpi would be drawn at a quarter of the size instead of
        // half.
        cairo_scale(cairo.get(), 1 / scale, 1 / scale);
        cairo_set_source_surface(cairo.get(), picture.get(), 0, 0);
        cairo_paint(cairo.get());
        cairo_restore(cairo.get());
        cairo_show_page(cairo.get());
    }
}

void writeSample(const std::string& path) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), 612, 792));
    Cairo cairo(cairo_create(surface.get()));
    for (int page = 0; page < 2; ++page) {
        drawParagraphs(cairo.get(), page, 1, 12);
        cairo_show_page(cairo.get());
    }
    // The third page is a picture with no text layer, after two pages of real text. Its 1224 x 600
    // pixels are drawn at half scale and cover the top 612 x 300 points. Eight lines at scale 2
    // end at (72 + 7 * 16) * 2 = 368 pixels. The scale set below needs no restore because this is
    // the last page.
    Surface picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1224, 600));
    Cairo painter(cairo_create(picture.get()));
    cairo_set_source_rgb(painter.get(), 1, 1, 1);
    cairo_paint(painter.get());
    drawParagraphs(painter.get(), 2, 2, 8);
    painter.reset();
    cairo_scale(cairo.get(), 0.5, 0.5);
    cairo_set_source_surface(cairo.get(), picture.get(), 0, 0);
    cairo_paint(cairo.get());
    cairo_show_page(cairo.get());
}

void writePng(const std::string& path) {
    Surface surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2000, 2000));
    Cairo cairo(cairo_create(surface.get()));
    cairo_set_source_rgb(cairo.get(), 1, 1, 1);
    cairo_paint(cairo.get());
    // At scale 2.4 the last of the 45 baselines lies at (72 + 44 * 16) * 2.4, about 1862 of the
    // 2000 pixels.
    drawParagraphs(cairo.get(), 0, 2.4, 45);
    cairo.reset();
    cairo_surface_write_to_png(surface.get(), path.c_str());
}


// A PDF whose `pages` Letter pages each show one side x side RGB picture (one
// picture object shared by all pages), with a line of text under it. The
// picture is striped, or one grey, which compresses about a thousand times.
void writePictureBomb(const std::string& path, int pages, long side, bool striped) {
    // One row of three bytes per pixel, mid-grey unless the stripes replace it. For side 20000 it
    // takes 60,000 bytes, while the picture declared below decodes to 20000 such rows, 1.2 GB.
    std::string row(static_cast<std::size_t>(side) * 3, '\x80');
    // Dividing by 3 gives the pixel column, so a pixel's three channels match and the stripes stay
    // grey: 128 light columns, then 128 dark ones.
    for (std::size_t x = 0; striped && x < row.size(); ++x) row[x] = static_cast<char>((x / 3) % 256 < 128 ? 0xE0 : 0x40);
    const std::string picture = brisvale::testing::deflatedRows(row, side, 9);
    std::vector<std::string> objects;
    std::string kids;
    // References rely on objects being numbered from 1 in the order they are pushed: catalog 1,
    // page tree 2, font 3, picture 4, then a page and its content in turn. Page i is therefore 5 +
    // 2i and its content 6 + 2i, so the second page is 7 with content 8. An object added before
    // the pages would shift these numbers.
    for (int i = 0; i < pages; ++i) kids += std::to_string(5 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(side) + " /Height " +
                      std::to_string(side) + " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /FlateDecode" +
                      " /Length " + std::to_string(picture.size()) + " >>\nstream\n" + picture + "\nendstream");
    for (int i = 0; i < pages; ++i) {
        // An image fills the unit square, so the matrix makes it 500 x 500 points with its lower
        // left corner at (56, 250). Q restores the matrix before the text, which would otherwise
        // be enlarged with it; the line then sits 50 points below the picture.
        const std::string content = "q 500 0 0 500 56 250 cm /Im1 Do Q BT /F1 14 Tf 56 200 Td (Picture page " +
                                    std::to_string(i + 1) + ") Tj ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >>"
                          " /XObject << /Im1 4 0 R >> >> /Contents " + std::to_string(6 + 2 * i) + " 0 R >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    // The temporary stream is flushed and closed at the end of this statement. Binary mode keeps
    // the compressed bytes and the declared lengths exact.
    std::ofstream(path, std::ios::binary) << brisvale::testing::pdfFile(objects);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-context-fixtures FOLDER\n");
        return 2;
    }
    // The folder must already exist, as nothing here creates it; files of the same names are
    // overwritten.
    const std::string folder = argv[1];
    writeTextPdf(folder + "/text-36.pdf", 36);
    writeTextPdf(folder + "/manual-38.pdf", 38, 4);  // pages 4, 8, ..., 36: 9 blank pages
    writeScannedPdf(folder + "/scanned-8.pdf", 8, 40);
    writeScannedPdf(folder + "/scanned-3.pdf", 3, 40);
    writeScannedPdf(folder + "/scanned-80.pdf", 80, 40, 150);
    writePictureBomb(folder + "/picture-20000.pdf", 1, 20000, true);
    writePictureBomb(folder + "/picture-12000x8.pdf", 8, 12000, false);
    writePng(folder + "/text-2000.png");
    writeSample(folder + "/sample.pdf");
    return 0;
}
