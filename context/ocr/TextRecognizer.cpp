#include "TextRecognizer.h"

#include "ContextError.h"

#include <allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <omp.h>

#include <mutex>
#include <vector>

namespace brisvale::context {

namespace {

struct PixDeleter {
    void operator()(Pix* pix) const { pixDestroy(&pix); }
};

bool cancelRequested(void* cancel, int) { return static_cast<const std::atomic<bool>*>(cancel)->load(); }

// Tesseract's OpenMP team would only compete with the other page workers, the
// host and the audio helpers for the processors: on one usable processor it
// made a page four times slower, and with several workers it oversubscribed
// them. The setting belongs to the calling thread (and the teams it would
// start), so it is made on every thread that runs an engine, before its first
// parallel region; OMP_THREAD_LIMIT, read when the runtime loads, is too late.
void runWithoutOpenMpTeams() {
    omp_set_dynamic(0);
    omp_set_num_threads(1);
    omp_set_max_active_levels(0);
}

// Tesseract reports a text line in which it recognised no word as spaces.
bool onlySpaces(std::string_view line) { return line.find_first_not_of(' ') == std::string_view::npos; }

}  // namespace

void ignoreLeptonicaMessage(const char*) {}

TextRecognizer::TextRecognizer() : engine_(std::make_unique<tesseract::TessBaseAPI>()) {
    // Set while the engine starts, so that nothing it reports reaches stderr.
    std::vector<std::string> names{"debug_file"};
    std::vector<std::string> values{"/dev/null"};
    if (engine_->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY, nullptr, 0, &names, &values, false) != 0) {
        throw ContextError::service(
            "Text recognition is unavailable: the English model could not be loaded. Install the "
            "tesseract-ocr-eng package, or point TESSDATA_PREFIX at a folder that holds eng.traineddata.");
    }
    engine_->SetPageSegMode(tesseract::PSM_AUTO);
}

TextRecognizer::~TextRecognizer() {
    if (engine_) engine_->End();
}

std::string TextRecognizer::recognize(const Bitmap& bitmap, const std::atomic<bool>* cancel) {
    runWithoutOpenMpTeams();
    std::unique_ptr<Pix, PixDeleter> pix(pixCreate(bitmap.size.width, bitmap.size.height, 32));
    if (!pix) throw ContextError::service("Text recognition failed: out of memory.");
    // Leptonica's 32-bit pixel is 0xRRGGBBAA.
    l_uint32* words = pixGetData(pix.get());
    const auto perRow = static_cast<std::size_t>(pixGetWpl(pix.get()));
    for (int y = 0; y < bitmap.size.height; ++y) {
        const std::uint32_t* row = bitmap.pixels.data() + static_cast<std::size_t>(y) * bitmap.size.width;
        l_uint32* target = words + static_cast<std::size_t>(y) * perRow;
        for (int x = 0; x < bitmap.size.width; ++x) target[x] = row[x] << 8;
    }
    engine_->SetImage(pix.get());
    if (bitmap.resolution > 0) engine_->SetSourceResolution(bitmap.resolution);

    tesseract::ETEXT_DESC monitor;
    if (cancel) {
        monitor.cancel = cancelRequested;
        monitor.cancel_this = const_cast<std::atomic<bool>*>(cancel);
    }
    const int status = engine_->Recognize(&monitor);
    if (cancel && cancel->load()) {
        engine_->Clear();
        throw RecognitionCancelled{};
    }
    if (status != 0) {
        engine_->Clear();
        throw ContextError::service("Text recognition failed.");
    }

    std::string text;
    bool first = true;
    std::unique_ptr<tesseract::ResultIterator> lines(engine_->GetIterator());
    if (lines && !lines->Empty(tesseract::RIL_TEXTLINE)) {
        do {
            std::unique_ptr<char[]> line(lines->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!line) continue;
            std::string_view content(line.get());
            while (!content.empty() && content.back() == '\n') content.remove_suffix(1);
            if (onlySpaces(content)) continue;
            if (!first) text += '\n';
            text += content;
            first = false;
        } while (lines->Next(tesseract::RIL_TEXTLINE));
    }
    lines.reset();
    engine_->Clear();
    return text;
}

}  // namespace brisvale::context

extern "C" brisvale::context::Recognizer* brisvaleMakeRecognizer() {
    static std::once_flag quiet;
    std::call_once(quiet, [] {
        setMsgSeverity(L_SEVERITY_NONE);
        leptSetStderrHandler(brisvale::context::ignoreLeptonicaMessage);
    });
    brisvale::context::runWithoutOpenMpTeams();
    return new brisvale::context::TextRecognizer();
}
