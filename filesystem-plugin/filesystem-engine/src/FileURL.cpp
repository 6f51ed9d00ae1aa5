/*
 * Turns text with a file: scheme into an absolute path plus a folder flag, and back into text. The
 * parser checks scheme and host, drops a query or fragment, percent-decodes the rest and hands it
 * to the constructor, which strips trailing slashes and records them as the flag. Parent and child
 * URLs go through the same constructor, so they keep that form, and the text form encodes the path
 * again and shows the flag as a final slash.
 */
#include "zphfile/FileURL.h"

#include <platform/Hex.h>

#include <cctype>

namespace zphfile {

namespace {

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

FileURL::FileURL(std::string path, bool isDirectory) : path_(std::move(path)), isDirectory_(isDirectory) {
  if (path_.size() > 1 && path_.back() == '/') {
    isDirectory_ = true;
    while (path_.size() > 1 && path_.back() == '/') path_.pop_back();
  }
  if (path_ == "/") isDirectory_ = true;
}

std::optional<FileURL> FileURL::parse(std::string_view text) {
  if (!startsWithNoCase(text, "file:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !startsWithNoCase(host, "localhost")) return std::nullopt;
    // The prefix test alone would also let "localhostx" through; a length of 9 leaves just
    // "localhost" itself.
    if (!host.empty() && host.size() != 9) return std::nullopt;
    rest.remove_prefix(slash);
  }
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  // The cut comes before decoding, so an encoded %3F or %23 stays part of the path.
  rest = rest.substr(0, rest.find_first_of("?#"));
  auto decoded = percentDecode(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return FileURL(std::move(*decoded));
}

std::string FileURL::absoluteString() const {
  std::string text = "file://" + percentEncodeExcept(path_, kPathCharacters);
  if (isDirectory_ && path_ != "/") text += '/';
  return text;
}

std::string FileURL::lastPathComponent() const {
  if (path_ == "/") return "/";
  return path_.substr(path_.rfind('/') + 1);
}

FileURL FileURL::deletingLastPathComponent() const {
  auto slash = path_.rfind('/');
  // For "/a" the slash is at index 0 and the cut would leave an empty path, so the root is named
  // outright.
  return FileURL(slash == 0 ? "/" : path_.substr(0, slash), true);
}

FileURL FileURL::appending(std::string_view component, bool isDirectory) const {
  std::string path = path_;
  if (path.back() != '/') path += '/';
  path += component;
  return FileURL(std::move(path), isDirectory);
}

std::optional<std::string> percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must be there: in "a%4" the sign is at 1, and 1 + 2 reaches the size 3.
    if (i + 2 >= text.size()) return std::nullopt;
    int high = platform::hexDigitValue(text[i + 1]), low = platform::hexDigitValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

std::string percentEncodeExcept(std::string_view text, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || kept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 0x0F];
    }
  }
  return out;
}

}  // namespace zphfile
