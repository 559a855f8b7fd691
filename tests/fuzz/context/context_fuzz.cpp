// One input, a PDF or an image as its content decides, read from memory
// through the program's own procedures with one page worker, one text engine
// for the whole run and small bitmaps. Whatever the bytes, the run ends with
// one result object (at most 8 previews, the text within its limit) or one
// failure description, within the memory budget.
#include "ContextError.h"
#include "ContextText.h"
#include "HugeNumbers.h"
#include "Modules.h"
#include "ReadContext.h"

#include <cairo.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

using namespace brisvale::context;

namespace {

void ignoreLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
GLogWriterOutput ignoreStructuredLog(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

void check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void checkResult(const ContextResult& result, bool pdf) {
    const std::string json = ReadContext::serialise(result);
    const auto parsed = nlohmann::json::parse(json, nullptr, false);
    check(parsed.is_object() && parsed.size() == 3, "one JSON object with three keys");
    check(parsed["text"].is_string() && parsed["notice"].is_string() && parsed["images"].is_array(), "key types");
    check(result.images.size() <= (pdf ? 8u : 1u), "at most 8 previews, one for an image");
    for (const auto& image : result.images) check(image.rfind("data:image/jpeg;base64,", 0) == 0, "a JPEG data URL");
    if (pdf) check(countClusters(result.text) <= textLimit, "the text limit");
}

PageSettings settings;

// The program reads one file a process; here one process reads them all.
// cairo keeps the last 256 scaled fonts nobody holds, and with them every
// glyph they drew, in one cache for the process: a Type 3 glyph drawn huge is
// megabytes, so inputs that each free everything they made still add up past
// the memory budget (regressions/type3-glyph-kept-by-cairo.pdf adds 7 MB an
// input). After each input, 256 small fonts made and let go push the
// input's fonts out of that cache, as a process of its own would have ended.
// Alternate sizes keep them from reviving the last input's small fonts.
void releaseCairosUnusedFonts() {
    constexpr int keptUnusedFonts = 256;
    static int generation = 0;
    cairo_font_face_t* face = cairo_toy_font_face_create("sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_matrix_t identity;
    cairo_matrix_init_identity(&identity);
    for (int i = 0; i < keptUnusedFonts; ++i) {
        cairo_matrix_t size;
        cairo_matrix_init_scale(&size, 1 + (generation % 2) + i / 1024.0, 1);
        cairo_scaled_font_destroy(cairo_scaled_font_create(face, &size, &identity, options));
    }
    ++generation;
    cairo_font_options_destroy(options);
    cairo_font_face_destroy(face);
}

}  // namespace

// The program reads in a child whose private memory the kernel bounds (640 MB):
// there, a drawing that asks for more fails, and cairo reports the failure as
// a page it cannot render. A Type 3 glyph drawn huge makes cairo ask for a
// mask of hundreds of megabytes per glyph (regressions/type3-glyph-huge-mask.pdf,
// four masks of 158 MB). In process, refusing any one allocation over 100 MB
// stands in for that bound; nothing of ours asks for that much at these sizes.
extern "C" const char* __asan_default_options() {
    return "quarantine_size_mb=32:malloc_context_size=10:max_allocation_size_mb=100";
}
// fontconfig (loaded by cairo and Poppler for text) keeps its caches for the
// life of the process. Poppler's cairo renderer (in its GLib library, without
// symbols) leaks what it makes while drawing some Type 3 glyphs:
// - its output device, for a glyph whose procedure is not a content stream
//   (regressions/type3-glyph-not-a-stream.pdf);
// - cairo objects it asks for from inside cairo's glyph callback
//   (regressions/type3-glyph-cairo-objects.pdf). The fast unwinder stops in
//   cairo, which keeps no frame pointers, so that stack names cairo alone.
//   Every cairo object of ours is held by a deleter (context/PdfDocument.cpp).
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpoppler-glib.so\nleak:libcairo.so\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    g_log_set_writer_func(ignoreStructuredLog, nullptr, nullptr);
    g_log_set_default_handler(ignoreLog, nullptr);
    settings.workers = 1;
    settings.longestSide = 200;
    try {
        // Kept for the life of the process: Tesseract's own teardown leaves
        // its dictionaries behind, which the leak check would report.
        static const auto* engine = new std::shared_ptr<Recognizer>(makeRecognizer());
        settings.recognizer = *engine;
    } catch (const ContextError&) {
        // Each input then reports the engine as unavailable.
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FileContent file = FileContent::fromBytes({reinterpret_cast<const char*>(data), size});
    const bool pdf = ReadContext::procedureFor(file.bytes(), "input") == ReadContext::Procedure::pdf;
    if (pdf && brisvale::fuzzing::spellsAHugeNumber(file.bytes())) return 0;
    try {
        checkResult(pdf ? ReadContext::readPdf(file, settings) : ReadContext::readImage(file, "fuzz_context", settings),
                    pdf);
    } catch (const ContextError& error) {
        check(!error.description().empty() && error.description().find('\n') == std::string::npos,
              "one failure line");
    } catch (const std::bad_alloc&) {
        // Reported as "There is not enough memory to read this file."
    } catch (const std::exception& error) {
        check(std::string_view(error.what()).find('\n') == std::string_view::npos, "one failure line");
    }
    releaseCairosUnusedFonts();
    return 0;
}
