// Text recognition with Tesseract's LSTM engine. One instance serves one
// thread; starting it costs 0.1 to 0.2 s, so a worker keeps its own.
#pragma once

#include "Modules.h"

#include <atomic>
#include <memory>
#include <string>

namespace tesseract {
class TessBaseAPI;
}

namespace brisvale::context {

class TextRecognizer : public Recognizer {
public:
    TextRecognizer();  // throws ContextError when the engine cannot start
    ~TextRecognizer() override;
    TextRecognizer(const TextRecognizer&) = delete;
    TextRecognizer& operator=(const TextRecognizer&) = delete;

    std::string recognize(const Bitmap& bitmap, const std::atomic<bool>* cancel) override;

private:
    std::unique_ptr<tesseract::TessBaseAPI> engine_;
};

}  // namespace brisvale::context
