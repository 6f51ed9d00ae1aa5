/*
 * Turns a relative path into one under a base directory, or throws a SecurePathError whose kind
 * says which check failed. Empty text, backslashes or NUL bytes, and a leading "/" or "~" are
 * refused first. The rest is joined to the base, normalised as text without asking the file
 * system, and compared with the base.
 */
#include "SecurePathError.h"

#include <string>

namespace updater {
namespace fs = std::filesystem;

namespace {

// The standardised text of a path: normalised, without a trailing separator (except "/" itself).
std::string standardised(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

const char* SecurePathError::what() const noexcept {
  switch (kind_) {
    case Kind::emptyPath: return "emptyPath";
    case Kind::windowsPath: return "windowsPath";
    case Kind::absolutePath: return "absolutePath";
    case Kind::pathTraversal: return "pathTraversal";
  }
  return "pathTraversal";
}

fs::path resolveSecurePath(const fs::path& base, std::string_view relative) {
  if (relative.empty()) throw SecurePathError(SecurePathError::Kind::emptyPath);
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos)
    throw SecurePathError(SecurePathError::Kind::windowsPath);
  if (relative.front() == '/' || relative.front() == '~') throw SecurePathError(SecurePathError::Kind::absolutePath);
  const std::string basePath = standardised(base);
  // The added slash stops a sibling from passing: with base "/a/b", "../bc/x" becomes "/a/bc/x",
  // which starts with "/a/b" but not "/a/b/".
  const std::string prefix = basePath.ends_with('/') ? basePath : basePath + "/";
  const std::string candidate = standardised(fs::path(basePath) / fs::path(std::string(relative)));
  if (candidate == basePath || candidate.starts_with(prefix)) return candidate;
  throw SecurePathError(SecurePathError::Kind::pathTraversal);
}

}  // namespace updater
