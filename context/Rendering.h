// Bounded bitmaps on white and their JPEG previews.
#pragma once

#include "Bitmap.h"

#include <string>

namespace brisvale::context {

inline constexpr double previewLongestSide = 1600;  // target of every bitmap
inline constexpr double imageScaleCap = 1;           // an image file is only ever reduced
inline constexpr double pageScaleCap = 2;            // a page is enlarged at most twice
inline constexpr int jpegQuality = 85;

// The pixel size for a picture of w x h points: the longer side scaled to the
// target, the scale capped, each side truncated and at least 1. The arithmetic
// runs in this order on purpose: h * (1600 / h) is 1599.99... for some h.
PixelSize sizeRule(double width, double height, double target, double cap);

// A bitmap of the given size painted white. Throws ContextError::own(failureMessage)
// when the memory for it cannot be had.
Bitmap whiteBitmap(PixelSize size, const char* failureMessage);

// True when every pixel has the same colour: a blank page or picture, in which
// text recognition can find nothing.
bool isUniform(const Bitmap& bitmap);

// "data:image/jpeg;base64," and the Base64 of the bitmap as a JPEG of quality 85.
std::string jpeg(const Bitmap& bitmap);

// Appends standard Base64 (RFC 4648) with padding and without line breaks.
void appendBase64(std::string& text, const unsigned char* bytes, std::size_t length);

}  // namespace brisvale::context
