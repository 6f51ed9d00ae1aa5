/*
 * Checks names and paths that come from requests before they reach the file system, and converts
 * percent-encoding both ways.
 */
#include "RequestPaths.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace updateserver {

namespace fs = std::filesystem;

// substr() clips at the end of `s`, so a text shorter than the prefix simply compares unequal.
bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  // The parameter is unsigned char because isalnum() is undefined for negative values.
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

std::optional<fs::path> resolveInside(const fs::path& base, std::string_view rel) {
  if (rel.empty() || rel.find('\0') != rel.npos || rel.find('\\') != rel.npos) return std::nullopt;
  for (size_t start = 0;;) {
    size_t end = rel.find('/', start);
    std::string_view part = rel.substr(start, end == rel.npos ? rel.npos : end - start);
    // The empty test catches a leading, trailing or doubled slash.
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (end == rel.npos) break;
    start = end + 1;
  }
  fs::path path = base / fs::path(std::string(rel));
  std::error_code ec;
  // When exists() is false the path comes back without the link check, so a caller must still test
  // it, as serveFile() does.
  if (fs::exists(path, ec)) {
    std::error_code baseEc;
    fs::path real = fs::canonical(path, ec);
    fs::path realBase = fs::canonical(base, baseEc);
    if (ec || baseEc) return std::nullopt;
    // With base /srv/files, a link to /etc/x yields "../../etc/x", whose first component gives it
    // away.
    fs::path inside = real.lexically_relative(realBase);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  }
  return path;
}

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    unsigned value = 0;
    // Two characters must follow: "%41" decodes to "A", while "%4" is too short and "%4g" stops
    // the parse early.
    if (i + 2 >= in.size() ||
        std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16).ptr != in.data() + i + 3) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string percentEncodePath(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // High half first, then the low half: a space, 0x20, becomes "%20".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace updateserver
