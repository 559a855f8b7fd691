// Text recognition with Tesseract's LSTM engine. One instance serves one
// thread; starting it costs 0.1 to 0.2 s, so a worker keeps its own.
#pragma once

#include "Bitmap.h"

#include <atomic>
#include <memory>
#include <string>

namespace tesseract {
class TessBaseAPI;
}

namespace brisvale::context {

// Thrown by recognize when `cancel` was raised while it ran.
struct RecognitionCancelled {};

class TextRecognizer {
public:
    TextRecognizer();  // throws ContextError when the engine cannot start
    ~TextRecognizer();
    TextRecognizer(const TextRecognizer&) = delete;
    TextRecognizer& operator=(const TextRecognizer&) = delete;

    // The recognised lines in the engine's reading order, each without its line
    // terminator, joined with single line feeds; nothing else is trimmed.
    std::string recognize(const Bitmap& bitmap, const std::atomic<bool>* cancel = nullptr);

private:
    std::unique_ptr<tesseract::TessBaseAPI> engine_;
};

}  // namespace brisvale::context
