/*
 * Converts between bytes and Base64 text, gathering bits in an integer and cutting them into
 * groups of six or eight. The encoder indexes the alphabet directly, while the decoder uses a
 * reverse table built from that alphabet at compile time, so the two cannot disagree.
 */
#include "platform/Base64.h"

#include <array>

namespace platform::base64 {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> makeDecodeTable() {
  std::array<std::int8_t, 256> table{};
  // -1 marks bytes outside the alphabet, "=" included, since 0 is the value of "A".
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return table;
}

constexpr auto kDecode = makeDecodeTable();

bool isSkippedSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes may remain; the single byte 0x41 gives "QQ==".
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t n = (bytes[i] << 16) | (rest == 2 ? bytes[i + 1] << 8 : 0);
    out += kAlphabet[n >> 18];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Decoding decoding) {
  // Outlives the block below because text becomes a view into it.
  std::string kept;
  if (decoding.skipsWhiteSpace) {
    kept.reserve(text.size());
    for (char c : text)
      if (!isSkippedSpace(c)) kept += c;
    text = kept;
  }
  if (text.size() % 4 != 0) return std::nullopt;

  // Counts two at most; a third "=" reaches the table and is refused.
  std::size_t padding = 0;
  while (padding < text.size() && padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;

  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const std::int8_t value = kDecode[static_cast<unsigned char>(text[i])];
    if (value < 0) return std::nullopt;  // a foreign character, or "=" before the end
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(accumulator >> bits));
      accumulator &= (1u << bits) - 1;
    }
  }
  // "QQ==" leaves four zero bits after 0x41; "QR==" leaves 0001, so only a decoding that ignores
  // leftover bits accepts it.
  if (accumulator != 0 && !decoding.ignoresLeftoverBits) return std::nullopt;
  return out;
}

}  // namespace platform::base64
