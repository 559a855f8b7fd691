/*
 * Answers questions about UTF-8 text through one shared walk, forEachCodePoint(), which gives a
 * visitor each code point with its byte range until the visitor returns false. Malformed input is
 * no error here: each helper decides what a negative code point means to it. Empty text never
 * reaches the visitor, so the starting values of the locals are then the answer.
 */
#include "protocol/Text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace brisvale::text {

namespace {

bool isWhitespaceOrNewline(UChar32 c) {
    // These are control characters by category, so the separator test below would miss them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
    const auto category = u_charType(c);
    return category == U_SPACE_SEPARATOR || category == U_LINE_SEPARATOR || category == U_PARAGRAPH_SEPARATOR;
}

// Walks the code points of utf8; invalid bytes come out as negative values.
template <typename Visit>
void forEachCodePoint(std::string_view utf8, Visit visit) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t offset = 0;
    while (offset < length) {
        const int32_t start = offset;
        UChar32 c = 0;
        // Moves offset on by at least one byte even over malformed input, so the loop ends.
        U8_NEXT(bytes, offset, length, c);
        if (!visit(c, static_cast<std::size_t>(start), static_cast<std::size_t>(offset))) return;
    }
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    bool valid = true;
    forEachCodePoint(bytes, [&](UChar32 c, std::size_t, std::size_t) {
        valid = c >= 0;
        return valid;
    });
    return valid;
}

std::string validUtf8(std::string_view bytes) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD
    std::string text;
    text.reserve(bytes.size());
    forEachCodePoint(bytes, [&](UChar32 c, std::size_t start, std::size_t next) {
        if (c >= 0) {
            text.append(bytes.substr(start, next - start));
        } else {
            // A malformed sequence may span several bytes; each one is replaced.
            for (std::size_t i = start; i < next; ++i) text.append(kReplacement);
        }
        return true;
    });
    return text;
}

std::string trimWhitespaceAndNewlines(std::string_view utf8) {
    // begin at size() means that no text has been found yet. For " a b " begin becomes 1 and end
    // 4, giving "a b"; for white space alone end stays 0 and the result is empty. Malformed bytes
    // count as text and are kept.
    std::size_t begin = utf8.size();
    std::size_t end = 0;
    forEachCodePoint(utf8, [&](UChar32 c, std::size_t start, std::size_t next) {
        if (c >= 0 && isWhitespaceOrNewline(c)) return true;
        if (begin == utf8.size()) begin = start;
        end = next;
        return true;
    });
    if (begin >= end) return {};
    return std::string(utf8.substr(begin, end - begin));
}

std::size_t utf16Length(std::string_view utf8) {
    std::size_t units = 0;
    forEachCodePoint(utf8, [&](UChar32 c, std::size_t, std::size_t) {
        // A malformed sequence is negative and counts one unit, however many bytes it spans.
        units += (c > 0xFFFF) ? 2 : 1;
        return true;
    });
    return units;
}

bool containsControlOrFormat(std::string_view utf8) {
    bool found = false;
    forEachCodePoint(utf8, [&](UChar32 c, std::size_t, std::size_t) {
        if (c < 0) return true;
        const auto category = u_charType(c);
        // Format characters include the zero-width joiner U+200D, so emoji joined by it are
        // reported too.
        found = category == U_CONTROL_CHAR || category == U_FORMAT_CHAR;
        return !found;
    });
    return found;
}

std::size_t utf8OffsetOfUtf16(std::string_view utf8, std::size_t utf16Offset) {
    if (utf16Offset == 0) return 0;
    std::size_t units = 0;
    std::size_t result = std::string_view::npos;
    forEachCodePoint(utf8, [&](UChar32 c, std::size_t, std::size_t next) {
        units += (c > 0xFFFF) ? 2 : 1;
        // Only the end of a character can match, hence the early return for offset 0. In "a",
        // U+1F600, "b" the units run 1, 3, 4: offset 3 gives byte 5, while offset 2 is stepped
        // over and stays npos.
        if (units == utf16Offset) {
            result = next;
            return false;
        }
        return units < utf16Offset;
    });
    return result;
}

}  // namespace brisvale::text
