#include "DocumentLayout.h"

#include "PageText.h"

#include <poppler/PDFDoc.h>
#include <poppler/Page.h>
#include <poppler/Stream.h>

#include <algorithm>

namespace brisvale::context {

namespace {

// A /Rotate that is no quarter turn draws upright.
int quarterTurns(int rotate) { return rotate == 90 || rotate == 180 || rotate == 270 ? rotate : 0; }

}  // namespace

DocumentLayout readLayout(const FileContent& file, int maxPages) {
    startPoppler();
    DocumentLayout layout;
    const std::string_view bytes = file.bytes();
    // The document reads the shared bytes in place and owns only this stream.
    PDFDoc document(new MemStream(bytes.data(), 0, static_cast<Goffset>(bytes.size()), Object(objNull)));
    if (!document.isOk()) return layout;
    layout.opened = true;
    layout.pageCount = std::max(document.getNumPages(), 0);
    if (layout.pageCount > maxPages) return layout;
    layout.pages.reserve(static_cast<std::size_t>(layout.pageCount));
    for (int index = 0; index < layout.pageCount; ++index) {
        const Page* page = document.getPage(index + 1);
        if (!page) {
            layout.pages.emplace_back();
            continue;
        }
        const PDFRectangle* media = page->getMediaBox();
        layout.pages.push_back(PageGeometry{{media->x1, media->y1, media->x2, media->y2}, quarterTurns(page->getRotate())});
    }
    return layout;
}

}  // namespace brisvale::context
