#include "PageText.h"

#include <poppler/GfxState.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>


namespace brisvale::context {

namespace {

void append(void* text, const char* bytes, int length) {
    if (length > 0) static_cast<std::string*>(text)->append(bytes, static_cast<std::size_t>(length));
}

// Poppler's messages about damaged files: the reader reports its own failures.
void ignorePopplerMessage(ErrorCategory, Goffset, const char*) {}

}  // namespace

void startPoppler() {
    // Poppler makes its settings when the first holder of an initialiser comes
    // and drops them when the last goes: every GLib document holds one, core
    // documents none. Held until the process exits, this one keeps them from
    // being remade or dropped under a core document on another thread as
    // drawing documents come and go. It also sets Poppler's message callback.
    static const GlobalParamsIniter initialiser(ignorePopplerMessage);
    // The first drawing state Poppler makes also makes its colour profiles,
    // unguarded: workers that made their first states at once could free a
    // profile twice and abort the reading. One state made here, before any
    // worker starts, makes them once.
    [[maybe_unused]] static const bool profilesMade = [] {
        const PDFRectangle page(0, 0, 1, 1);
        const GfxState state(72, 72, &page, 0, true);
        return true;
    }();
}

PageText::PageText(const FileContent& file) {
    startPoppler();
    const std::string_view bytes = file.bytes();
    // The document reads the shared bytes in place.
    document_ = std::make_unique<PDFDoc>(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
}

PageText::~PageText() = default;

bool PageText::hasPage(int index) const {
    return document_->isOk() && index >= 0 && index < document_->getNumPages() && document_->getPage(index + 1);
}

std::string PageText::text(int index) const {
    std::string text;
    if (!document_->isOk() || index < 0 || index >= document_->getNumPages()) return text;
    // pdftotext's settings: reading order (neither physical layout nor the
    // content stream's raw order), diagonal text kept, Unix line ends.
    TextOutputDev output(append, &text, false, 0, false, false);
    if (!output.isOk()) return text;
    output.setTextEOL(eolUnix);
    output.setTextPageBreaks(false);
    // As pdftotext draws the page: the media box, unrotated by the caller,
    // annotations included.
    document_->displayPage(&output, index + 1, 72, 72, 0, true, false, false);
    return text;
}

}  // namespace brisvale::context
