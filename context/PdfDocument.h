// A PDF document and its pages through Poppler's GLib interface, which draws
// them with Poppler's cairo renderer. The core interface has no such renderer
// (it is built into the GLib library alone); the page geometry that the GLib
// interface does not give comes from the core (DocumentLayout.h).
#pragma once

#include "Bitmap.h"
#include "DocumentLayout.h"
#include "FileContent.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _PopplerDocument PopplerDocument;
typedef struct _PopplerPage PopplerPage;

namespace brisvale::context {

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
