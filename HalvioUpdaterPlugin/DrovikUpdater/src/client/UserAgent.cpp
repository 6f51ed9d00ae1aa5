/*
 * Builds the user agent string from parts that may hold arbitrary text. Each part is decoded as
 * UTF-8, reduced to printable ASCII and U+00A0 to U+00FF, and trimmed; an empty result becomes
 * "unknown", so no slot in the string is ever blank.
 */
#include "updater/client/UserAgent.h"

#include <cstdint>
#include <optional>

namespace updater {
namespace {

// The next scalar of well-formed UTF-8 at `i` (advancing past it), or none for a bad sequence
// (advancing one byte).
std::optional<std::uint32_t> nextScalar(std::string_view text, std::size_t& i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  int length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return std::nullopt;
  }
  // The shifted mask strips the length bits: for "é", bytes C3 A9, 0xC3 & 0x1F is 3, and the loop
  // makes (3 << 6) | 0x29 = 0xE9.
  std::uint32_t scalar = length == 1 ? lead : lead & (0x7F >> length);
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      // Skips only the lead byte, so a valid character right after a broken sequence is still
      // read.
      ++i;
      return std::nullopt;
    }
    scalar = (scalar << 6) | (next & 0x3F);
  }
  static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, surrogates and values beyond Unicode; C0 80, for instance, decodes to
  // 0, below the two-byte minimum of 0x80.
  if (scalar < kSmallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) {
    ++i;
    return std::nullopt;
  }
  i += length;
  return scalar;
}

// Two bytes suffice because the filter passes nothing above U+00FF.
void appendUtf8(std::string& out, std::uint32_t scalar) {
  if (scalar < 0x80) {
    out += static_cast<char>(scalar);
  } else {
    out += static_cast<char>(0xC0 | (scalar >> 6));
    out += static_cast<char>(0x80 | (scalar & 0x3F));
  }
}

// Of the scalars the filter keeps, U+0020 and U+00A0 are the white space.
std::string trimmedFiltered(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  auto spaceAt = [&](std::size_t i) { return text[i] == ' ' ? 1 : text.compare(i, 2, "\xC2\xA0") == 0 ? 2 : 0; };
  while (begin < end && spaceAt(begin) > 0) begin += spaceAt(begin);
  while (end > begin) {
    if (text[end - 1] == ' ') {
      --end;
    } else if (end - begin >= 2 && text.compare(end - 2, 2, "\xC2\xA0") == 0) {
      end -= 2;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::string filterHeaderScalars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto scalar = nextScalar(text, i);
    if (scalar && ((*scalar >= 0x20 && *scalar <= 0x7E) || (*scalar >= 0xA0 && *scalar <= 0xFF)))
      appendUtf8(out, *scalar);
  }
  return out;
}

std::string sanitizeUserAgentPart(std::string_view text) {
  if (text.empty()) return "unknown";
  std::string cleaned = trimmedFiltered(filterHeaderScalars(text));
  // Checked again, since filtering and trimming can empty a non-empty input.
  return cleaned.empty() ? "unknown" : cleaned;
}

std::string buildUserAgent(std::string_view appId, std::string_view pluginVersion, std::string_view versionOs) {
  return "HalvioUpdater/" + sanitizeUserAgentPart(pluginVersion) + " (" + sanitizeUserAgentPart(appId) + ") ios/" +
         sanitizeUserAgentPart(versionOs);
}

}  // namespace updater
