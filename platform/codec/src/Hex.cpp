/*
 * Writes each byte through a digit table, high four bits first, so 0x0A becomes "0a".
 */
#include "platform/Hex.h"

namespace platform {

std::string lowerHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace platform
