// An image file loaded with libvips, whose loaders for uncommon or untrusted
// formats are blocked.
#pragma once

#include "Bitmap.h"

#include <memory>
#include <string>
#include <string_view>

typedef struct _VipsImage VipsImage;

namespace brisvale::context {

// Larger declared images are refused rather than decoded: far beyond any page
// scan, and their decoding alone would take minutes.
inline constexpr double maxImagePixels = 16384.0 * 16384.0;

// libvips for the life of the process: started with the untrusted loaders
// blocked, shut down at the end.
class ImageLibrary {
public:
    explicit ImageLibrary(const char* programName);
    ~ImageLibrary();
    ImageLibrary(const ImageLibrary&) = delete;
    ImageLibrary& operator=(const ImageLibrary&) = delete;
    bool ready() const { return ready_; }

private:
    bool ready_ = false;
};

class ImageFile {
public:
    // The image's header; none when the bytes cannot be loaded as an image.
    // The bytes must outlive the ImageFile.
    static std::unique_ptr<ImageFile> open(std::string_view bytes);
    ~ImageFile();
    ImageFile(const ImageFile&) = delete;
    ImageFile& operator=(const ImageFile&) = delete;

    // The size in points, which for an image file is its size in pixels after
    // its orientation tag is applied.
    double width() const { return width_; }
    double height() const { return height_; }

    // The image scaled to the size rule (cap 1) over white.
    Bitmap render(double maxSide) const;

private:
    ImageFile(std::string_view bytes, VipsImage* header, double width, double height);
    std::string_view bytes_;
    VipsImage* header_;
    double width_;
    double height_;
};

}  // namespace brisvale::context
