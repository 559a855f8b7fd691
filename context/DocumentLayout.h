// The page count of a PDF and the geometry of its pages (media box, /Rotate),
// read with Poppler's core interface, as the text layer (PageText) and the
// memory survey read the document. The GLib interface, which draws, gives
// neither the media box nor the /Rotate of a page.
#pragma once

#include "FileContent.h"

#include <optional>
#include <vector>

namespace brisvale::context {

struct Box {
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    double width() const { return x2 - x1; }
    double height() const { return y2 - y1; }
};

struct PageGeometry {
    Box mediaBox;
    int rotation = 0;  // 0, 90, 180 or 270, clockwise as in /Rotate
};

struct DocumentLayout {
    bool opened = false;  // false: no PDF, a damaged one, or one locked by a password
    int pageCount = 0;
    // The media box and rotation of every page (none where the document cannot
    // provide the page); empty when there are more than `maxPages` pages.
    std::vector<std::optional<PageGeometry>> pages;
};
DocumentLayout readLayout(const FileContent& file, int maxPages);

}  // namespace brisvale::context
