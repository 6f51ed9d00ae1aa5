// Percent-encoding of URL query names and values. A plain function, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Every byte but the unreserved characters of RFC 3986 (A-Z a-z 0-9 - . _ ~) becomes "%" and two
// upper-case hexadecimal digits; UTF-8 text is encoded byte by byte.
std::string percentEncode(std::string_view text);

}  // namespace platform
