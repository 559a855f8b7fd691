#include "PageText.h"

#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/Stream.h>
#include <poppler/TextOutputDev.h>

#include <mutex>

namespace brisvale::context {

namespace {

void append(void* text, const char* bytes, int length) {
    if (length > 0) static_cast<std::string*>(text)->append(bytes, static_cast<std::size_t>(length));
}

}  // namespace

void startPoppler() {
    static std::once_flag started;
    std::call_once(started, [] {
        if (!globalParams) globalParams = std::make_unique<GlobalParams>();
    });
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
