#include "JsonText.h"

#include "runtime/Bridge.h"

#include <cstdint>
#include <cstring>

namespace runtime::jsontext {

using nlohmann::json;

namespace {

constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes is zero.
constexpr bool hasZeroByte(std::uint64_t word) { return ((word - kOnes) & ~word & kHighs) != 0; }

// The length of the leading run that needs no escaping: printable ASCII other than '"' and '\'.
std::size_t plainPrefix(std::string_view text) {
  const char* data = text.data();
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    bool special = (word & kHighs) != 0 ||                          // a byte of 0x80 or more
                   ((word - 0x20 * kOnes) & ~word & kHighs) != 0 ||  // a control character
                   hasZeroByte(word ^ ('"' * kOnes)) || hasZeroByte(word ^ ('\\' * kOnes));
    if (special) break;
  }
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') break;
  }
  return i;
}

}  // namespace

void appendString(std::string& out, std::string_view text) {
  if (plainPrefix(text) == text.size()) {
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    out.append(text);
    out += '"';
    return;
  }
  // Escapes, replacement of bad UTF-8 and the line separators: the rare case takes the long way.
  out += escapeLineSeparators(json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace));
}

void append(std::string& out, const json& value) {
  switch (value.type()) {
    case json::value_t::string:
      appendString(out, value.get_ref<const std::string&>());
      return;
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ',';
        first = false;
        appendString(out, key);
        out += ':';
        append(out, member);
      }
      out += '}';
      return;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& member : value) {
        if (!first) out += ',';
        first = false;
        append(out, member);
      }
      out += ']';
      return;
    }
    default:
      out += value.dump();
      return;
  }
}

}  // namespace runtime::jsontext
