// A file URL: an absolute, decoded path and whether the URL names a folder (a trailing "/" in its
// text). Its text is "file://" followed by the percent-encoded path.
//
// A plain value; safe to copy between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zphfile {

class FileURL {
 public:
  // REQUIRES: `path` is absolute. A trailing "/" in it counts as `isDirectory`.
  explicit FileURL(std::string path, bool isDirectory = false);

  // Parses "file:///p", "file://localhost/p" or "file:/p" (scheme in any case), percent escapes
  // decoded; a query or fragment ends the path. Anything else (another scheme, no scheme, a bad
  // escape, an encoded NUL) gives nothing.
  static std::optional<FileURL> parse(std::string_view text);

  // The decoded path, without a trailing "/" (except for the root itself).
  const std::string& path() const { return path_; }
  bool hasDirectoryPath() const { return isDirectory_; }
  std::filesystem::path fsPath() const { return path_; }
  // "file://" + the encoded path, ending in "/" for a folder URL.
  std::string absoluteString() const;
  std::string lastPathComponent() const;
  // The parent folder's URL (a folder URL).
  FileURL deletingLastPathComponent() const;
  FileURL appending(std::string_view component, bool isDirectory = false) const;

  bool operator==(const FileURL& other) const = default;

 private:
  std::string path_;
  bool isDirectory_ = false;
};

// Percent-decodes `text`; nothing for a malformed escape.
std::optional<std::string> percentDecode(std::string_view text);
// Percent-encodes every byte but the letters, digits and the characters in `kept`.
std::string percentEncodeExcept(std::string_view text, std::string_view kept);
// What a URL's path keeps: the unreserved characters, "/" and the sub-delimiters a path may carry.
inline constexpr std::string_view kPathCharacters = "-._~/!$&'()*+,;=:@";
// What a URL's query keeps.
inline constexpr std::string_view kQueryCharacters = "-._~/?!$&'()*+,;=:@";

}  // namespace zphfile
