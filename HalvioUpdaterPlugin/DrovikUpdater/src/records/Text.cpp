/*
 * Text helpers that work on UTF-8 bytes without using the locale. Trimming knows the Unicode white
 * space as byte sequences, lowercasing touches ASCII only, and escaping makes control characters
 * visible on one line. The validity check and the code point count both rest on the bit patterns
 * of lead and continuation bytes.
 */
#include "updater/records/Text.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace updater::text {
namespace {

// UTF-8 forms of the non-ASCII white space and line-break characters.
constexpr std::array<std::string_view, 19> kUnicodeSpaces = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Byte length of the white-space character at the front of `text`, 0 when there is none.
std::size_t spaceAtFront(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.front())) return 1;
  for (auto space : kUnicodeSpaces)
    if (text.starts_with(space)) return space.size();
  return 0;
}

std::size_t spaceAtBack(std::string_view text) {
  if (text.empty()) return 0;
  if (isAsciiSpace(text.back())) return 1;
  // Every form starts with a lead byte, so in valid UTF-8 a match at the end is a whole character
  // and not the tail of a longer one.
  for (auto space : kUnicodeSpaces)
    if (text.ends_with(space)) return space.size();
  return 0;
}

}  // namespace

// Drops one white-space character per pass until the helper returns 0, which it also does for an
// empty view, so a text of nothing but spaces ends as "". Spaces inside the text stay.
std::string trimmed(std::string_view text) {
  while (auto n = spaceAtFront(text)) text.remove_prefix(n);
  while (auto n = spaceAtBack(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string lowercased(std::string_view text) {
  std::string out(text);
  // The bytes of non-ASCII characters lie outside A to Z and pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string escapedForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for less than
    // 0x20; the unsigned value keeps UTF-8 text out of the escapes.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (byte < 0x20 || byte == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      // High four bits first, then the low four: byte 0x1B is written as \x1b.
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    std::size_t length;
    std::uint32_t codePoint;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2, codePoint = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3, codePoint = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4, codePoint = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the text is invalid, and the loop below may then read its
    // bytes without checking the size.
    if (i + length > bytes.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: C3 A9 starts as 3, and (3 << 6) | 0x29 gives 0xE9.
      codePoint = (codePoint << 6) | (next & 0x3F);
    }
    // Indexed by sequence length, the smallest code point that needs that many bytes. It rejects
    // overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogates and values above
    // 0x10FFFF fail as well.
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (codePoint < kSmallest[length] || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Counts the bytes that are not continuation bytes, so the two bytes of é count once. The text is
// not validated here.
std::size_t codePointCount(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace updater::text
