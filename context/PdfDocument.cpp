#include "PdfDocument.h"

#include "ContextError.h"
#include "Rendering.h"

#include <cairo.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <poppler.h>

#include <algorithm>
#include <cmath>
#include <new>

namespace brisvale::context {

namespace {

// Set when a picture's surface could not be had on this thread: Poppler's
// cairo renderer then leaves the picture out without a word.
thread_local bool surfaceRefused = false;

}  // namespace

}  // namespace brisvale::context

// Every image surface that Poppler asks cairo for passes here (the program's
// definition comes first for the libraries it loads), so that a drawing that
// lost a picture for lack of memory is known as such.
extern "C" cairo_surface_t* cairo_image_surface_create(cairo_format_t format, int width, int height) {
    using Create = cairo_surface_t* (*)(cairo_format_t, int, int);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "cairo_image_surface_create"));
    cairo_surface_t* surface = create(format, width, height);
    if (cairo_surface_status(surface) == CAIRO_STATUS_NO_MEMORY) brisvale::context::surfaceRefused = true;
    return surface;
}

namespace brisvale::context {

namespace {

struct CairoSurfaceDeleter {
    void operator()(cairo_surface_t* surface) const { cairo_surface_destroy(surface); }
};
struct CairoDeleter {
    void operator()(cairo_t* cairo) const { cairo_destroy(cairo); }
};

bool finiteBox(const Box& box) {
    return std::isfinite(box.x1) && std::isfinite(box.y1) && std::isfinite(box.x2) && std::isfinite(box.y2);
}

// Where Poppler's renderer puts a point of the page: it draws the crop box at
// the origin, y downwards, turned clockwise by the page's /Rotate, one unit per
// point. With the media box in place of the crop box, the same placement
// turns the whole page upright.
cairo_matrix_t popplerPlacement(const PopplerRectangle& crop, int rotation) {
    cairo_matrix_t placement;
    switch (rotation) {
    case 90: cairo_matrix_init(&placement, 0, 1, 1, 0, -crop.y1, -crop.x1); break;
    case 180: cairo_matrix_init(&placement, -1, 0, 0, 1, crop.x2, -crop.y1); break;
    case 270: cairo_matrix_init(&placement, 0, -1, -1, 0, crop.y2, crop.x2); break;
    default: cairo_matrix_init(&placement, 1, 0, 0, -1, -crop.x1, crop.y2); break;
    }
    return placement;
}

}  // namespace

namespace {
struct BytesUnref {
    void operator()(GBytes* bytes) const { g_bytes_unref(bytes); }
};
struct ObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
}  // namespace

std::unique_ptr<PdfDocument> PdfDocument::open(const FileContent& file) {
    std::unique_ptr<GBytes, BytesUnref> bytes(file.sharedBytes());
    GError* error = nullptr;
    PopplerDocument* document = poppler_document_new_from_bytes(bytes.get(), nullptr, &error);
    if (error) g_error_free(error);
    if (!document) return nullptr;
    return std::unique_ptr<PdfDocument>(new PdfDocument(document));
}

std::unique_ptr<PdfDocument> PdfDocument::openWithUpdate(const FileContent& file, const std::string& update) {
    std::unique_ptr<GBytes, BytesUnref> original(file.sharedBytes());
    std::unique_ptr<GBytes, BytesUnref> appended(g_bytes_new(update.data(), update.size()));
    std::unique_ptr<GInputStream, ObjectUnref> stream(g_memory_input_stream_new());
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), original.get());
    g_memory_input_stream_add_bytes(G_MEMORY_INPUT_STREAM(stream.get()), appended.get());
    GError* error = nullptr;
    PopplerDocument* document = poppler_document_new_from_stream(
        stream.get(), static_cast<goffset>(file.bytes().size() + update.size()), nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!document) return nullptr;
    return std::unique_ptr<PdfDocument>(new PdfDocument(document));
}

PdfDocument::~PdfDocument() { g_object_unref(document_); }

std::unique_ptr<PdfPage> PdfDocument::page(int index) const {
    PopplerPage* page = poppler_document_get_page(document_, index);
    if (!page) return nullptr;
    return std::make_unique<PdfPage>(page);
}

PdfPage::~PdfPage() { g_object_unref(page_); }

Bitmap PdfPage::render(const PageGeometry& geometry, double longestSide) const {
    const Box& media = geometry.mediaBox;
    const bool drawable = finiteBox(media) && media.width() > 0 && media.height() > 0;
    const double width = drawable ? media.width() : 0;
    const double height = drawable ? media.height() : 0;
    // The page as a viewer shows it, turned by its /Rotate: a Letter page
    // turned a quarter is a portrait page, and its bitmap is portrait too.
    const bool quarterTurn = geometry.rotation == 90 || geometry.rotation == 270;
    const double uprightWidth = quarterTurn ? height : width;
    const double uprightHeight = quarterTurn ? width : height;
    Bitmap bitmap =
        whiteBitmap(sizeRule(uprightWidth, uprightHeight, longestSide, pageScaleCap), messages::cannotRenderPdf);
    if (!drawable) return bitmap;
    const double scale = std::min(bitmap.size.width / uprightWidth, bitmap.size.height / uprightHeight);
    bitmap.resolution = static_cast<int>(std::lround(72 * scale));

    std::unique_ptr<cairo_surface_t, CairoSurfaceDeleter> surface(cairo_image_surface_create_for_data(
        reinterpret_cast<unsigned char*>(bitmap.pixels.data()), CAIRO_FORMAT_RGB24, bitmap.size.width,
        bitmap.size.height, bitmap.strideBytes()));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw ContextError::own(messages::cannotRenderPdf);
    std::unique_ptr<cairo_t, CairoDeleter> cairo(cairo_create(surface.get()));
    if (cairo_status(cairo.get()) != CAIRO_STATUS_SUCCESS) throw ContextError::own(messages::cannotRenderPdf);

    // The media box turned upright, fitted to the bitmap with its aspect ratio
    // kept and centred, y downwards.
    cairo_matrix_t fitted;
    if (geometry.rotation == 0) {
        cairo_matrix_init(&fitted, scale, 0, 0, -scale, (bitmap.size.width - width * scale) / 2 - media.x1 * scale,
                          (bitmap.size.height - height * scale) / 2 + media.y2 * scale);
    } else {
        const PopplerRectangle mediaRectangle{media.x1, media.y1, media.x2, media.y2};
        fitted = popplerPlacement(mediaRectangle, geometry.rotation);
        cairo_matrix_t toBitmap;
        cairo_matrix_init(&toBitmap, scale, 0, 0, scale, (bitmap.size.width - uprightWidth * scale) / 2,
                          (bitmap.size.height - uprightHeight * scale) / 2);
        cairo_matrix_multiply(&fitted, &fitted, &toBitmap);
    }
    // Poppler draws the crop box turned by /Rotate at the origin; that
    // placement is undone first.
    PopplerRectangle crop;
    poppler_page_get_crop_box(page_, &crop);
    cairo_matrix_t undoPlacement = popplerPlacement(crop, geometry.rotation);
    if (cairo_matrix_invert(&undoPlacement) != CAIRO_STATUS_SUCCESS) return bitmap;  // nothing visible to draw
    cairo_matrix_t toBitmap;
    cairo_matrix_multiply(&toBitmap, &undoPlacement, &fitted);
    cairo_set_matrix(cairo.get(), &toBitmap);
    surfaceRefused = false;
    poppler_page_render(page_, cairo.get());
    // A picture or group whose surface could not be had leaves the drawing
    // incomplete: the page then cannot be read.
    if (surfaceRefused || cairo_status(cairo.get()) == CAIRO_STATUS_NO_MEMORY) throw std::bad_alloc();
    cairo.reset();
    cairo_surface_flush(surface.get());
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS) throw ContextError::own(messages::cannotRenderPdf);
    return bitmap;
}

}  // namespace brisvale::context
