// Decoding of Base64 text and Base64 data URLs, as pages send binary data.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace runtime {

// Standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four) or a data URL
// "data:<mime>[;<parameter>...];base64,<payload>". Spaces, tabs and line breaks are skipped.
// Anything else (a foreign character, missing or misplaced padding, a data URL that is not Base64)
// gives nullopt. Empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> dataFromBase64OrDataUrl(std::string_view text);

}  // namespace runtime
