/*
 * Turns the bytes of an image file into a Bitmap by way of libvips. The exported function starts
 * the library on its first call, opens the bytes as an ImageFile and renders that into the
 * caller's bitmap. Opening reads the header for the size and refuses too many pixels; rendering
 * then goes back to the same bytes, so they must stay alive between the two. A failed open gives
 * null, a failed render throws ContextError, and both clear libvips' error buffer after a failed
 * libvips call, so that its messages do not pile up.
 */
#include "ImageFile.h"

#include "ContextError.h"
#include "Modules.h"
#include "Rendering.h"

#include <vips/vips.h>


namespace brisvale::context {

namespace {

struct ObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using Image = std::unique_ptr<VipsImage, ObjectUnref>;

struct VipsFree {
    void operator()(void* memory) const { g_free(memory); }
};

// BMP has no loader of libvips' own; ImageMagick's is allowed for files that
// begin like one and nothing else.
bool looksLikeBmp(std::string_view bytes) { return bytes.starts_with("BM"); }

// 8-bit sRGB with three bands, any alpha channel flattened over white.
Image toOpaqueRgb(Image image) {
    VipsImage* next = nullptr;
    // Each step writes a new image to next, and that image holds its own reference to its input.
    // Resetting the owner therefore drops our reference alone, and an early return releases what
    // was reached so far.
    if (vips_colourspace(image.get(), &next, VIPS_INTERPRETATION_sRGB, nullptr)) return nullptr;
    image.reset(next);
    if (vips_cast_uchar(image.get(), &next, nullptr)) return nullptr;
    image.reset(next);
    if (vips_image_hasalpha(image.get())) {
        // A one-element background is applied to all bands. The array is reference counted and
        // flatten takes its own reference, so ours is dropped before the result is examined.
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        const int failed = vips_flatten(image.get(), &next, "background", white, "max_alpha", 255.0, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed) return nullptr;
        image.reset(next);
    }
    // Extra bands can remain after flattening; the first three are kept. An image with fewer than
    // three is refused by the check below.
    if (image->Bands > 3) {
        if (vips_extract_band(image.get(), &next, 0, "n", 3, nullptr)) return nullptr;
        image.reset(next);
    }
    if (image->Bands != 3 || image->BandFmt != VIPS_FORMAT_UCHAR) return nullptr;
    return image;
}

}  // namespace

ImageLibrary::ImageLibrary(const char* programName) {
    ready_ = vips_init(programName) == 0;
    if (!ready_) return;
    // Blocking works on operation classes, which exist only after vips_init. It covers
    // ImageMagick's loader too, which open() switches back on for a BMP.
    vips_block_untrusted_set(TRUE);
    // Text matrices are not pictures.
    vips_operation_block_set("VipsForeignLoadMatrix", TRUE);
    // With a limit of zero, no finished operation stays in libvips' operation cache.
    vips_cache_set_max(0);
}

ImageLibrary::~ImageLibrary() {
    if (ready_) vips_shutdown();
}

std::unique_ptr<ImageFile> ImageFile::open(std::string_view bytes) {
    if (bytes.empty()) return nullptr;
    // The flag is global to the process, so it is set both ways on each call: after a BMP, the
    // next PNG must find the loader blocked again.
    vips_operation_block_set("VipsForeignLoadMagick", looksLikeBmp(bytes) ? FALSE : TRUE);
    Image header(vips_foreign_find_load_buffer(bytes.data(), bytes.size())
                     ? vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr)
                     : nullptr);
    if (!header) {
        vips_error_clear();
        return nullptr;
    }
    double width = vips_image_get_width(header.get());
    double height = vips_image_get_height(header.get());
    // The product is the same before and after the swap below. 16384 by 16384 still passes; 20000
    // by 15000, 300 million pixels, does not.
    if (width * height > maxImagePixels) return nullptr;
    // An orientation tag that turns the picture by 90 degrees makes a stored 4000 by 3000 image
    // 3000 by 4000, which is also how the thumbnailer delivers it.
    if (vips_image_get_orientation_swap(header.get())) std::swap(width, height);
    return std::unique_ptr<ImageFile>(new ImageFile(bytes, header.release(), width, height));
}

ImageFile::ImageFile(std::string_view bytes, VipsImage* header, double width, double height)
    : bytes_(bytes), header_(header), width_(width), height_(height) {}

ImageFile::~ImageFile() { g_object_unref(header_); }

Bitmap ImageFile::render(double maxSide) const {
    if (!(width_ > 0) || !(height_ > 0)) throw ContextError::own(messages::emptyImage);
    const PixelSize size = sizeRule(width_, height_, maxSide, imageScaleCap);
    VipsImage* scaled = nullptr;
    // Decoding starts from the bytes, not the header image, so that a loader can shrink while it
    // reads. FORCE gives exactly the two sides asked for; otherwise the aspect ratio would decide
    // one of them and rounding could miss the computed size.
    if (vips_thumbnail_buffer(const_cast<char*>(bytes_.data()), bytes_.size(), &scaled, size.width, "height", size.height, "size", VIPS_SIZE_FORCE, nullptr)) {
        vips_error_clear();
        throw ContextError::own(messages::cannotRenderImage);
    }
    Image rgb = toOpaqueRgb(Image(scaled));
    if (!rgb || rgb->Xsize != size.width || rgb->Ysize != size.height) {
        vips_error_clear();
        throw ContextError::own(messages::cannotRenderImage);
    }
    std::size_t length = 0;
    std::unique_ptr<void, VipsFree> pixels(vips_image_write_to_memory(rgb.get(), &length));
    // Three bytes a pixel without row padding: 100 by 50 must give 15000. The copying loop below
    // relies on this length.
    if (!pixels || length != static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height) * 3) {
        vips_error_clear();
        throw ContextError::own(messages::cannotRenderImage);
    }
    Bitmap bitmap = whiteBitmap(size, messages::cannotRenderImage);
    const auto* rgbBytes = static_cast<const unsigned char*>(pixels.get());
    for (std::size_t i = 0; i < bitmap.pixels.size(); ++i, rgbBytes += 3) {
        // Packs to 0xRRGGBB with the top byte zero: 255, 128, 0 becomes 0xFF8000.
        bitmap.pixels[i] = (std::uint32_t(rgbBytes[0]) << 16) | (std::uint32_t(rgbBytes[1]) << 8) | rgbBytes[2];
    }
    return bitmap;
}

}  // namespace brisvale::context

// Only the first call's programName reaches libvips. If that start failed, later calls throw
// invalidImage as well, without another attempt.
extern "C" void brisvaleReadImageFile(std::string_view bytes, double maxSide, const char* programName,
                                      brisvale::context::Bitmap& bitmap) {
    using namespace brisvale::context;
    // Started once: libvips cannot start again after it has been shut down.
    static ImageLibrary library(programName);
    if (!library.ready()) throw ContextError::own(messages::invalidImage);
    const std::unique_ptr<ImageFile> image = ImageFile::open(bytes);
    if (!image) throw ContextError::own(messages::invalidImage);
    bitmap = image->render(maxSide);
}
