// Strict Base64 for checksums, keys and session keys that arrive from outside. OpenSSL's decoder
// skips white space and tolerates a missing padding; here any such text is refused, so that one
// text can never decode to two different byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace updater::base64 {

// Standard alphabet (A-Z a-z 0-9 + /), length a multiple of four, at most two "=" and only at the
// end, unused bits zero. Anything else, white space and line breaks included, gives nullopt. The
// empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text);

}  // namespace updater::base64
