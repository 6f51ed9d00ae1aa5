// Standard Base64 (RFC 4648: alphabet A-Z a-z 0-9 + /, "=" padding to a multiple of four).
//
// One codec for every module. Callers differ only in what a decoder forgives: text from outside that
// names a key or a checksum must decode in one way only (strict); what pages send may be wrapped in
// lines (lenient). Plain functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::base64 {

// What a decode forgives beyond canonical text. Whatever the choice, the length (after skipped
// white space) is a multiple of four, "=" appears at most twice and only at the end, and every other
// character is of the alphabet.
struct Decoding {
  // Spaces, tabs, carriage returns and line feeds anywhere are dropped before decoding.
  bool skipsWhiteSpace = false;
  // The bits after the last whole byte may be set; otherwise they must be zero, so that no two texts
  // decode to the same bytes.
  bool ignoresLeftoverBits = false;
};

// Canonical text only: for checksums, keys and session keys from outside.
inline constexpr Decoding kStrict{};
// What pages send: white space skipped, leftover bits ignored.
inline constexpr Decoding kLenient{.skipsWhiteSpace = true, .ignoresLeftoverBits = true};

// Padded text without line breaks.
std::string encode(std::span<const std::uint8_t> bytes);

// The bytes, or nullopt for text that `decoding` does not accept. The empty text decodes to no bytes.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text, Decoding decoding);

}  // namespace platform::base64
