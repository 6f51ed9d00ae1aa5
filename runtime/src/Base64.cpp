/*
 * Decodes Base64 text, either bare or inside a data URL, into bytes. dataFromBase64OrDataUrl
 * strips a data URL's header and hands the rest to decodeBase64, which looks each symbol up in a
 * table built at compile time. Malformed input gives nullopt, while empty text gives an empty
 * vector.
 */
#include "runtime/Base64.h"

#include <array>
#include <string>

namespace runtime {

namespace {

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of "A", so characters outside the alphabet need -1 to be told apart.
  for (auto& entry : table) entry = -1;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable();

bool isSkippedSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<std::vector<std::uint8_t>> decodeBase64(std::string_view text) {
  std::string symbols;
  symbols.reserve(text.size());
  for (char c : text)
    if (!isSkippedSpace(c)) symbols += c;
  if (symbols.size() % 4 != 0) return std::nullopt;

  // At most two "=" count as padding; a third stays among the symbols and is refused by the table
  // lookup.
  std::size_t padding = 0;
  while (padding < symbols.size() && padding < 2 && symbols[symbols.size() - 1 - padding] == '=') ++padding;

  std::vector<std::uint8_t> bytes;
  bytes.reserve(symbols.size() / 4 * 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols.size() - padding; ++i) {
    auto value = kDecode[static_cast<unsigned char>(symbols[i])];
    if (value < 0) return std::nullopt;  // a foreign character, or "=" before the end
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // For "TWE=" bits reaches 6, 12 and 10: the bytes 4D and 61 leave at 12 and 10, and the last 2
    // bits are dropped.
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
    }
  }
  return bytes;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> dataFromBase64OrDataUrl(std::string_view text) {
  constexpr std::string_view kScheme = "data:";
  constexpr std::string_view kBase64Marker = ";base64";
  if (text.substr(0, kScheme.size()) == kScheme) {
    auto comma = text.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    auto header = text.substr(0, comma);
    if (header.size() < kBase64Marker.size() ||
        header.substr(header.size() - kBase64Marker.size()) != kBase64Marker) {
      return std::nullopt;
    }
    return decodeBase64(text.substr(comma + 1));
  }
  return decodeBase64(text);
}

}  // namespace runtime
