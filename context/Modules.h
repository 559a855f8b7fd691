// Text recognition (Tesseract) and image decoding (libvips) live in modules
// that are loaded only when a file needs them: together they bring about 60
// shared libraries, whose loading alone would cost more than reading a text
// PDF. The program looks for them beside itself (a build tree), then in the
// folder they are installed into. A module that is missing where a file needs
// it is a service failure: "... is unavailable: its module could not be loaded."
#pragma once

#include "Bitmap.h"

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace brisvale::context {

// Thrown by Recognizer::recognize when `cancel` was raised while it ran.
struct RecognitionCancelled {};

class Recognizer {
public:
    virtual ~Recognizer() = default;
    // The recognised lines in the engine's reading order, each without its
    // line terminator, joined with single line feeds; nothing else is trimmed.
    virtual std::string recognize(const Bitmap& bitmap, const std::atomic<bool>* cancel) = 0;
};

// One engine, which runs single-threaded on the thread that calls it. Throws
// ContextError.
std::unique_ptr<Recognizer> makeRecognizer();

// The image file's bytes as a bitmap scaled to the size rule (cap 1) over
// white. Throws ContextError: "Image is invalid or unsupported", "Empty image",
// "Cannot render image", or the unavailable module.
Bitmap readImageFile(std::string_view bytes, double maxSide, const char* programName);

}  // namespace brisvale::context

// The modules' entry points.
extern "C" {
using BrisvaleMakeRecognizer = brisvale::context::Recognizer* (*)();
using BrisvaleReadImageFile = void (*)(std::string_view bytes, double maxSide, const char* programName,
                                       brisvale::context::Bitmap& bitmap);
}
