/*
 * Decodes Base64 strictly: bad lengths, foreign characters, misplaced padding and nonzero leftover
 * bits all give nullopt, while empty text gives an empty vector.
 */
#include "updater/crypto/Base64.h"

#include <array>

namespace updater::base64 {
namespace {

constexpr std::array<std::int8_t, 256> makeTable() {
  // The value -1 marks bytes outside the alphabet. "=" is one of them, so padding anywhere but at
  // the end is refused.
  std::array<std::int8_t, 256> table{};
  table.fill(-1);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kTable = makeTable();

}  // namespace

std::optional<std::vector<std::uint8_t>> decodeStrict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  // Looking two back is within bounds, as non-empty text has at least four characters here.
  if (!text.empty() && text.back() == '=') padding = (text[text.size() - 2] == '=') ? 2 : 1;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  const std::size_t dataChars = text.size() - padding;
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < dataChars; ++i) {
    const std::int8_t value = kTable[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // "TQ==" gives 19 and 16, so 12 bits: the top eight are 77 ("M") and four zeros remain. "TR=="
    // would leave a 1.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // What the padding leaves over must be zero, or two texts would give the same bytes.
  if (accumulator != 0) return std::nullopt;
  return out;
}

}  // namespace updater::base64
