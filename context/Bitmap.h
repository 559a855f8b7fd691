// A rendered picture: opaque RGB, one 32-bit word per pixel (0x00RRGGBB, the
// layout of cairo's RGB24), rows packed without padding.
#pragma once

#include <cstdint>
#include <vector>

namespace brisvale::context {

struct PixelSize {
    int width = 1;
    int height = 1;
    bool operator==(const PixelSize&) const = default;
};

struct Bitmap {
    PixelSize size;
    std::vector<std::uint32_t> pixels;  // width * height words, white where nothing was drawn
    // Points per pixel inverse: 72 * scale for a PDF page, 0 when unknown.
    int resolution = 0;

    int strideBytes() const { return size.width * 4; }
};

}  // namespace brisvale::context
