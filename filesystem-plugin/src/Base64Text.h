// Standard Base64 with padding and no line breaks, as chunks and file contents travel to the page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fsplugin {

inline std::string base64Encode(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((size + 2) / 3 * 4, '=');
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    *o++ = kAlphabet[n >> 18];
    *o++ = kAlphabet[(n >> 12) & 63];
    *o++ = kAlphabet[(n >> 6) & 63];
    *o++ = kAlphabet[n & 63];
  }
  if (i < size) {
    std::uint32_t n = std::uint32_t(bytes[i]) << 16;
    if (i + 1 < size) n |= std::uint32_t(bytes[i + 1]) << 8;
    o[0] = kAlphabet[n >> 18];
    o[1] = kAlphabet[(n >> 12) & 63];
    if (i + 1 < size) o[2] = kAlphabet[(n >> 6) & 63];
  }
  return out;
}

}  // namespace fsplugin
