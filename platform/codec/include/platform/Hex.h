// Hexadecimal digits. Plain functions, safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// 0-15 for a hexadecimal digit of either case; -1 for any other character.
constexpr int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two lower-case hexadecimal digits per byte.
std::string lowerHex(const std::uint8_t* bytes, std::size_t size);

}  // namespace platform
