// Small text helpers shared by the records and the store.
#pragma once

#include <string>
#include <string_view>

namespace updater::text {

// Without white space and line breaks (ASCII and the Unicode space and line separators) at both ends.
std::string trimmed(std::string_view text);
// ASCII letters lowered; other bytes unchanged.
std::string lowercased(std::string_view text);
// Control characters written as \n, \r, \t or \xNN, so a text from outside cannot start a new log
// line; everything else unchanged.
std::string escapedForLog(std::string_view text);
// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValidUtf8(std::string_view bytes);
// Code points of UTF-8 text (bytes that are not UTF-8 count one each).
std::size_t codePointCount(std::string_view text);

}  // namespace updater::text
