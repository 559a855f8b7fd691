/*
 * Works out bounded pixel sizes, allocates white bitmaps, tests them for a single colour and
 * encodes them as JPEG data URLs. Pixels are 32-bit words with the colour in the low three bytes,
 * a layout that the white fill, isUniform and jpeg must agree on. A bitmap that cannot be
 * allocated or encoded ends in a ContextError.
 */
#include "Rendering.h"

#include "ContextError.h"

#include <turbojpeg.h>

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>

namespace brisvale::context {

namespace {

int scaledSide(double side, double scale, double target) {
    const double pixels = std::trunc(side * scale);
    if (!(pixels >= 1)) return 1;  // also catches NaN from a degenerate side
    // Compared as doubles before the cast, since converting an infinite or too large double to int
    // is undefined.
    if (pixels > target) return static_cast<int>(target);
    return static_cast<int>(pixels);
}

struct TurboJpegDeleter {
    void operator()(void* handle) const { tjDestroy(handle); }
};
struct TurboJpegBufferDeleter {
    void operator()(unsigned char* buffer) const { tjFree(buffer); }
};

}  // namespace

PixelBuffer::PixelBuffer(std::size_t count, std::uint32_t value) : count_(count) {
    constexpr std::size_t hugePage = 2 * 1024 * 1024;
    // Rounded up to whole 2 MiB pages, as aligned_alloc expects a multiple of the alignment, and
    // never below one page, so a count of 0 still gets memory. For 1600 x 1200 pixels, 7,680,000
    // bytes become 4 pages, 8,388,608 bytes.
    const std::size_t bytes = std::max<std::size_t>((count * sizeof(std::uint32_t) + hugePage - 1) / hugePage * hugePage, hugePage);
    void* memory = std::aligned_alloc(hugePage, bytes);
    if (!memory) throw std::bad_alloc();
    ::madvise(memory, bytes, MADV_HUGEPAGE);
    words_.reset(static_cast<std::uint32_t*>(memory));
    std::fill_n(words_.get(), count, value);
}

PixelSize sizeRule(double width, double height, double target, double cap) {
    const double longer = width <= height ? height : width;
    double scale = target / longer;
    // A 612 x 792 page with target 1600 and cap 2 gives about 2.02, is held at 2 and comes out as
    // 1224 x 1584. Two zero sides give an infinite scale, which the cap also catches; NaN fails
    // any comparison and needs its own test.
    if (scale > cap || std::isnan(scale)) scale = cap;
    return {scaledSide(width, scale, target), scaledSide(height, scale, target)};
}

Bitmap whiteBitmap(PixelSize size, const char* failureMessage) {
    Bitmap bitmap;
    bitmap.size = size;
    try {
        // Each side is widened before multiplying, so the product cannot overflow int.
        bitmap.pixels = PixelBuffer(static_cast<std::size_t>(size.width) * static_cast<std::size_t>(size.height), 0x00FFFFFFu);
    } catch (const std::bad_alloc&) {
        throw ContextError::own(failureMessage);
    }
    return bitmap;
}

bool isUniform(const Bitmap& bitmap) {
    const std::uint32_t* words = bitmap.pixels.data();
    const std::size_t count = bitmap.pixels.size();
    if (count == 0) return true;
    // Only the colour bytes count; cairo leaves the fourth byte undefined.
    const std::uint32_t first = words[0] & 0x00FFFFFFu;
    for (std::size_t i = 1; i < count; ++i) {
        if ((words[i] & 0x00FFFFFFu) != first) return false;
    }
    return true;
}

void appendBase64(std::string& text, const unsigned char* bytes, std::size_t length) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text.reserve(text.size() + (length + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const unsigned triple = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | unsigned(bytes[i + 2]);
        text += alphabet[(triple >> 18) & 63];
        text += alphabet[(triple >> 12) & 63];
        text += alphabet[(triple >> 6) & 63];
        text += alphabet[triple & 63];
    }
    // One leftover byte gives two characters and "==", two give three and "=". The single byte
    // 0x4D splits into 19 and 16, hence "TQ==".
    if (const std::size_t rest = length - i; rest > 0) {
        unsigned triple = unsigned(bytes[i]) << 16;
        if (rest == 2) triple |= unsigned(bytes[i + 1]) << 8;
        text += alphabet[(triple >> 18) & 63];
        text += alphabet[(triple >> 12) & 63];
        text += rest == 2 ? alphabet[(triple >> 6) & 63] : '=';
        text += '=';
    }
}

std::string jpeg(const Bitmap& bitmap) {
    // The pixel words are native-endian 0x00RRGGBB.
    constexpr int pixelFormat = std::endian::native == std::endian::little ? TJPF_BGRX : TJPF_XRGB;
    std::unique_ptr<void, TurboJpegDeleter> compressor(tjInitCompress());
    if (!compressor) throw ContextError::own(messages::cannotEncodePreview);
    unsigned char* output = nullptr;
    unsigned long outputSize = 0;
    // With output null and no flags set, the library allocates the buffer itself and stores its
    // address and length.
    const int status = tjCompress2(compressor.get(), reinterpret_cast<const unsigned char*>(bitmap.pixels.data()),
                                   bitmap.size.width, bitmap.strideBytes(), bitmap.size.height, pixelFormat, &output,
                                   &outputSize, TJSAMP_420, jpegQuality, 0);
    // Ownership is taken before the status is checked, so the buffer is released on the failure
    // path as well.
    std::unique_ptr<unsigned char, TurboJpegBufferDeleter> encoded(output);
    if (status != 0 || !encoded) throw ContextError::own(messages::cannotEncodePreview);
    std::string url = "data:image/jpeg;base64,";
    appendBase64(url, encoded.get(), outputSize);
    return url;
}

}  // namespace brisvale::context
