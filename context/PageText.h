// The text of PDF pages as pdftotext gives it: in reading order, with what the
// page's annotations show (filled-in form fields, free-text notes, stamps)
// where they stand on the page, and right-to-left scripts in logical order.
#pragma once

#include "FileContent.h"

#include <memory>
#include <string>

class PDFDoc;

namespace brisvale::context {

// One document over the file's shared bytes; use from one thread at a time.
class PageText {
public:
    explicit PageText(const FileContent& file);
    ~PageText();
    PageText(const PageText&) = delete;
    PageText& operator=(const PageText&) = delete;

    // Whether the document can give the page at this zero-based index.
    bool hasPage(int index) const;
    // The page's text, not yet trimmed; empty when the page has none or the
    // document cannot give the page.
    std::string text(int index) const;

private:
    std::unique_ptr<PDFDoc> document_;
};

// Poppler's process-wide settings and colour profiles, made once before any
// document is opened and kept until the process ends; Poppler's messages are
// dropped.
void startPoppler();

}  // namespace brisvale::context
