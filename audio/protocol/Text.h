// Unicode helpers for text that crosses the host protocol (UTF-8 in and out).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brisvale::text {

// The text with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string validUtf8(std::string_view bytes);

// Whether the text is well-formed UTF-8.
bool isValidUtf8(std::string_view bytes);

// Removes leading and trailing white space and line breaks: Unicode space,
// line and paragraph separators, U+0009 to U+000D and U+0085.
std::string trimWhitespaceAndNewlines(std::string_view utf8);

// Length in UTF-16 code units (a character outside the BMP counts two).
std::size_t utf16Length(std::string_view utf8);

// Whether any character is of general category Cc or Cf.
bool containsControlOrFormat(std::string_view utf8);

// Byte offset in utf8 of the given UTF-16 offset; npos when the offset lies past
// the end or inside a surrogate pair.
std::size_t utf8OffsetOfUtf16(std::string_view utf8, std::size_t utf16Offset);

}  // namespace brisvale::text
