/*
 * Turns Base64 text, bare or in a data URL, into bytes through the platform's decoder.
 */
#include "runtime/DataHelper.h"

#include <platform/Base64.h>

namespace runtime {

std::optional<std::vector<std::uint8_t>> dataFromBase64OrDataUrl(std::string_view text) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64Marker = ";base64";
  if (text.substr(0, kScheme.size()) == kScheme) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    // For "data:image/png;base64,QUJD" the header is "data:image/png;base64"; a URL whose header
    // does not end in ";base64" is refused, not decoded.
    auto header = text.substr(0, comma);
    if (header.size() < kBase64Marker.size() ||
        header.substr(header.size() - kBase64Marker.size()) != kBase64Marker) {
      return std::nullopt;
    }
    return platform::base64::decode(text.substr(comma + 1), platform::base64::kLenient);
  }
  return platform::base64::decode(text, platform::base64::kLenient);
}

}  // namespace runtime
