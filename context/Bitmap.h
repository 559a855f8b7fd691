// A rendered picture: opaque RGB, one 32-bit word per pixel (0x00RRGGBB, the
// layout of cairo's RGB24), rows packed without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace brisvale::context {

struct PixelSize {
    int width = 1;
    int height = 1;
    bool operator==(const PixelSize&) const = default;
};

// Pixel memory in transparent huge pages where the system allows them: a
// 1600 x 1600 bitmap is then a handful of page faults instead of thousands.
class PixelBuffer {
public:
    PixelBuffer() = default;
    // Throws std::bad_alloc.
    explicit PixelBuffer(std::size_t count, std::uint32_t value);
    std::uint32_t* data() { return words_.get(); }
    const std::uint32_t* data() const { return words_.get(); }
    std::size_t size() const { return count_; }
    std::uint32_t& operator[](std::size_t i) { return words_[i]; }
    std::uint32_t operator[](std::size_t i) const { return words_[i]; }

private:
    struct Free {
        void operator()(std::uint32_t* words) const { std::free(words); }
    };
    std::unique_ptr<std::uint32_t[], Free> words_;
    std::size_t count_ = 0;
};

struct Bitmap {
    PixelSize size;
    PixelBuffer pixels;  // width * height words, white where nothing was drawn
    // Points per pixel inverse: 72 * scale for a PDF page, 0 when unknown.
    int resolution = 0;

    int strideBytes() const { return size.width * 4; }
};

}  // namespace brisvale::context
