// A PDF document and its pages through Poppler's GLib interface, and the page
// geometry that interface does not expose (media box, /Rotate), read with
// Poppler's C++ interface over the same core.
#pragma once

#include "Bitmap.h"
#include "FileContent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _PopplerDocument PopplerDocument;
typedef struct _PopplerPage PopplerPage;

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

// The media box and rotation of every page (none where the document cannot
// provide the page), read only when there are at most `maxPages` pages.
struct DocumentLayout {
    bool opened = false;
    bool locked = false;
    std::vector<std::optional<PageGeometry>> pages;
};
DocumentLayout readLayout(const FileContent& file, int maxPages);

class PdfPage;

class PdfDocument {
public:
    // Opens the file's bytes (shared, not copied); none when they are no PDF.
    static std::unique_ptr<PdfDocument> open(const FileContent& file);
    // Opens the file as if `update` (an incremental update) were appended to
    // it; the file's bytes are shared, not copied. None when it cannot be opened.
    static std::unique_ptr<PdfDocument> openWithUpdate(const FileContent& file, const std::string& update);
    ~PdfDocument();
    PdfDocument(const PdfDocument&) = delete;
    PdfDocument& operator=(const PdfDocument&) = delete;

    int pageCount() const;
    // The page at a zero-based index, or none when the document cannot give it.
    std::unique_ptr<PdfPage> page(int index) const;

private:
    explicit PdfDocument(PopplerDocument* document) : document_(document) {}
    PopplerDocument* document_;
};

class PdfPage {
public:
    explicit PdfPage(PopplerPage* page) : page_(page) {}
    ~PdfPage();
    PdfPage(const PdfPage&) = delete;
    PdfPage& operator=(const PdfPage&) = delete;

    // The page drawn on a white bitmap of the size rule's size (target
    // `longestSide`, 1600 for the program; cap 2) for its media box turned by the page's /Rotate, filling it. Throws std::bad_alloc when the drawing
    // ran out of memory.
    Bitmap render(const PageGeometry& geometry, double longestSide) const;

private:
    PopplerPage* page_;
};

}  // namespace brisvale::context
