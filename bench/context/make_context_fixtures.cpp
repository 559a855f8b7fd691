// Writes the files that scripts/bench-context.sh measures with, and the demo
// sample: text PDFs, a scanned PDF without a text layer, a PNG with text.
//   make-context-fixtures FOLDER
#include <cairo-pdf.h>
#include <cairo.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

struct SurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceDeleter>;
using Cairo = std::unique_ptr<cairo_t, CairoDeleter>;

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

void writeTextPdf(const std::string& path, int pages) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), 612, 792));
    Cairo cairo(cairo_create(surface.get()));
    for (int page = 0; page < pages; ++page) {
        drawParagraphs(cairo.get(), page, 1, 40);
        cairo_show_page(cairo.get());
    }
}

// Pages that carry their text only as a 144 dpi picture, as a scanner makes them.
void writeScannedPdf(const std::string& path, int pages, int lines) {
    Surface surface(cairo_pdf_surface_create(path.c_str(), 612, 792));
    Cairo cairo(cairo_create(surface.get()));
    for (int page = 0; page < pages; ++page) {
        Surface picture(cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1224, 1584));
        Cairo painter(cairo_create(picture.get()));
        cairo_set_source_rgb(painter.get(), 1, 1, 1);
        cairo_paint(painter.get());
        drawParagraphs(painter.get(), page, 2, lines);
        painter.reset();
        cairo_save(cairo.get());
        cairo_scale(cairo.get(), 0.5, 0.5);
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
    drawParagraphs(cairo.get(), 0, 2.4, 45);
    cairo.reset();
    cairo_surface_write_to_png(surface.get(), path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-context-fixtures FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    writeTextPdf(folder + "/text-36.pdf", 36);
    writeScannedPdf(folder + "/scanned-8.pdf", 8, 40);
    writePng(folder + "/text-2000.png");
    writeSample(folder + "/sample.pdf");
    return 0;
}
