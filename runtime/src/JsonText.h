// JSON text for the page, written in one pass.
//
// The same text nlohmann::json's dump writes (compact, object members in its order, text that is
// not UTF-8 replaced by U+FFFD), except that U+2028 and U+2029 are written escaped, as the page's
// script parser needs. Texts of printable ASCII alone, such as Base64 file chunks, are copied
// as they stand after a quick scan.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace runtime::jsontext {

void append(std::string& out, const nlohmann::json& value);
void appendString(std::string& out, std::string_view text);

}  // namespace runtime::jsontext
