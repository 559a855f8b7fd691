// Text of a context file: trimming of page text and the grapheme-cluster limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisvale::context {

inline constexpr std::size_t textLimit = 200'000;  // user-perceived characters

// The text without leading and trailing white space and line breaks: space,
// line and paragraph separators (Zs, Zl, Zp), U+0009 to U+000D and U+0085.
std::string trimmedPageText(std::string_view text);

// Replaces bytes that are not UTF-8 with U+FFFD, so that a page's text can
// always be counted and written as JSON.
std::string validUtf8(std::string_view text);

// The text without Unicode's bidirectional formatting characters (embeddings,
// overrides, isolates and marks): Poppler wraps right-to-left runs, already
// in logical order, in embeddings that a reader of plain text does not want.
std::string withoutBidiControls(std::string_view text);

// Extended grapheme clusters in UTF-8 text.
std::size_t countClusters(std::string_view text);

// The byte length of the first `clusters` clusters of the text (all of it when
// it has fewer).
std::size_t prefixOfClusters(std::string_view text, std::size_t clusters);

// The text of a PDF built section by section, counted in clusters as it grows.
class SectionText {
public:
    // Appends a section. Returns true when the text then exceeds the limit; the
    // text has been cut to its first `limit` clusters.
    bool append(std::string_view section, std::size_t limit = textLimit);

    const std::string& text() const { return text_; }
    std::string release() { return std::move(text_); }

private:
    std::string text_;
    std::size_t clusters_ = 0;
};

}  // namespace brisvale::context
