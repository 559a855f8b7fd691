/*
 * Prepares UTF-8 text and bounds its length in grapheme clusters, with ICU finding characters and
 * boundaries and GLib doing the repair. Trimming, repair and bidi filtering each return a new
 * string and keep no state. Counting and cutting share one boundary walk, which its visitor can
 * end early. SectionText keeps a running cluster count beside its text, so it walks the whole text
 * again only when that count passes the limit.
 */
#include "ContextText.h"

#include <glib.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace brisvale::context {

namespace {

bool isTrimmed(UChar32 c) {
    // These are control characters by category, so the separator test below would miss them.
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

struct UTextCloser {
    void operator()(UText* text) const { utext_close(text); }
};
struct BreakIteratorCloser {
    void operator()(UBreakIterator* iterator) const { ubrk_close(iterator); }
};

// Walks cluster boundaries of UTF-8 text; calls `visit(offset)` for each
// boundary after the start until it returns false.
template <typename Visit>
void forEachClusterEnd(std::string_view text, Visit visit) {
    if (text.empty()) return;
    // ICU calls return at once when status already holds a failure, so one check covers both
    // opens. The iterator is declared after the text it reads and is therefore closed first.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, UTextCloser> utext(
        utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status));
    std::unique_ptr<UBreakIterator, BreakIteratorCloser> breaks(
        ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status));
    if (U_FAILURE(status)) throw std::runtime_error("ICU character breaks are unavailable");
    ubrk_setUText(breaks.get(), utext.get(), &status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU character breaks are unavailable");
    // Over a UTF-8 UText the boundaries are byte offsets, so callers can cut the string at them
    // directly.
    for (int32_t end = ubrk_next(breaks.get()); end != UBRK_DONE; end = ubrk_next(breaks.get())) {
        if (!visit(static_cast<std::size_t>(end))) return;
    }
}

}  // namespace

std::string trimmedPageText(std::string_view text) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(bytes, next, length, c);
        // Ill-formed bytes give a negative c, which is no separator and ends the trimming.
        if (!isTrimmed(c)) break;
        begin = next;
    }
    int32_t end = length;
    // Stopping at begin makes text of nothing but white space come out empty.
    while (end > begin) {
        int32_t previous = end;
        UChar32 c;
        U8_PREV(bytes, begin, previous, c);
        if (!isTrimmed(c)) break;
        end = previous;
    }
    return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

std::string validUtf8(std::string_view text) {
    // A NUL byte fails this check too and becomes U+FFFD below, so the copy from a C string loses
    // nothing.
    if (g_utf8_validate_len(text.data(), text.size(), nullptr)) return std::string(text);
    std::unique_ptr<gchar, decltype(&g_free)> valid(
        g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())), &g_free);
    return valid ? std::string(valid.get()) : std::string();
}

std::string withoutBidiControls(std::string_view text) {
    std::string kept;
    kept.reserve(text.size());
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t offset = 0; offset < length;) {
        const int32_t start = offset;
        UChar32 c;
        U8_NEXT(bytes, offset, length, c);
        // Ill-formed bytes (negative c) are kept as they are; repairing them is left to validUtf8.
        if (c >= 0 && u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL)) continue;
        kept.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(offset - start)));
    }
    return kept;
}

std::size_t countClusters(std::string_view text) {
    std::size_t count = 0;
    forEachClusterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::size_t prefixOfClusters(std::string_view text, std::size_t clusters) {
    // The visitor runs only after a cluster has been passed, so it could not cut at zero.
    if (clusters == 0) return 0;
    std::size_t count = 0;
    std::size_t length = text.size();
    forEachClusterEnd(text, [&](std::size_t end) {
        if (++count < clusters) return true;
        length = end;
        return false;
    });
    return length;
}

bool SectionText::append(std::string_view section, std::size_t limit) {
    // A cluster never spans the start of a section, which is a line feed, except
    // when the text so far ends with a carriage return (CR LF is one cluster).
    std::size_t added = countClusters(section);
    // For example "a\r" (2) and "\nb" (2) make 3 clusters, not 4.
    if (!text_.empty() && text_.back() == '\r' && !section.empty() && section.front() == '\n') --added;
    text_.append(section);
    clusters_ += added;
    if (clusters_ <= limit) return false;
    // With a limit of 5, 4 clusters plus 3 give 7, and the text is cut back to 5.
    text_.resize(prefixOfClusters(text_, limit));
    clusters_ = limit;
    return true;
}

}  // namespace brisvale::context
