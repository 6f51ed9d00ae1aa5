#include "updater/install/SecurePathError.h"

#include <string>
#include <string_view>
#include <vector>

namespace updater {
namespace fs = std::filesystem;

namespace {

// The standardised text of a path: "." and empty components dropped, each ".." taking away the
// component before it (above the root there is nothing to take), no trailing separator. The same
// text as lexically_normal() gives without its trailing separator, without the cost of building a
// path of components: every manifest file name passes through here twice.
std::string standardised(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> parts;
  std::size_t leadingUps = 0;  // ".." that a relative path keeps at its start
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (parts.size() > leadingUps) {
      parts.pop_back();
    } else if (!absolute) {
      parts.push_back(part);
      ++leadingUps;
    }
  }
  if (parts.empty()) return absolute ? "/" : ".";
  std::string text = absolute ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) text += '/';
    text += parts[i];
  }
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

std::string resolveSecureText(const std::string& base, std::string_view relative) {
  if (relative.empty()) throw SecurePathError(SecurePathError::Kind::emptyPath);
  if (relative.find('\\') != std::string_view::npos || relative.find('\0') != std::string_view::npos)
    throw SecurePathError(SecurePathError::Kind::windowsPath);
  if (relative.front() == '/' || relative.front() == '~') throw SecurePathError(SecurePathError::Kind::absolutePath);
  std::string joined;
  joined.reserve(base.size() + 1 + relative.size());
  joined.append(base).push_back('/');
  joined.append(relative);
  std::string candidate = standardised(joined);
  // Inside: the base itself, or the base and a separator ("/" as base already ends with one).
  const bool inside = candidate.starts_with(base) &&
                      (candidate.size() == base.size() || base.ends_with('/') || candidate[base.size()] == '/');
  if (inside) return candidate;
  throw SecurePathError(SecurePathError::Kind::pathTraversal);
}

fs::path resolveSecurePath(const fs::path& base, std::string_view relative) {
  return resolveSecureText(standardised(base.native()), relative);
}

}  // namespace updater
