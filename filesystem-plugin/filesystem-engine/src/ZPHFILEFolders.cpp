/*
 * Maps folder types to the container's directories and decides whether a path stays inside a
 * folder. Relative paths are resolved on their text first and then compared with the folder, both
 * as written and as real locations. Absolute paths get only the textual step, so the caller has to
 * make the containment check.
 */
#include "zphfile/ZPHFILEFolders.h"

#include <platform/Container.h>
#include <platform/Paths.h>

#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace zphfile {

namespace {

using platform::paths::components;
using platform::paths::isWithin;
using platform::paths::realLocation;

fs::path joined(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path out = base;
  for (const auto& part : parts) out /= part;
  return out;
}

}  // namespace

ZPHFILEFolders ZPHFILEFolders::of(const platform::Container& container) {
  // The values are matched by position, so their order must follow the declaration of
  // ZPHFILEFolders.
  return ZPHFILEFolders{container.root(),   container.documents(), container.library(),
                        container.caches(), container.noCloud(),   container.tmp(),
                        container.enginePlaces()};
}

const fs::path& ZPHFILEFolders::folder(ZPHFILEDirectoryType type) const {
  switch (type) {
    case ZPHFILEDirectoryType::cache: return caches;
    case ZPHFILEDirectoryType::document: return documents;
    case ZPHFILEDirectoryType::library: return library;
    case ZPHFILEDirectoryType::notSyncedLibrary: return noCloud;
    case ZPHFILEDirectoryType::temporary: return temporary;
  }
  return documents;
}

fs::path normalizedAbsolute(std::string_view absolute) {
  std::vector<std::string> stack;
  for (auto& part : components(absolute)) {
    if (part == ".") continue;
    if (part == "..") {
      // At the root there is nothing to climb, so "/../a" becomes "/a".
      if (!stack.empty()) stack.pop_back();
      continue;
    }
    stack.push_back(std::move(part));
  }
  return joined("/", stack);
}

std::optional<fs::path> containedPath(const fs::path& folder, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> stack;
  // "a/../b" gives "b", but "a/../../b" is refused at its second "..", whatever follows.
  for (auto& part : components(relative)) {
    if (part == ".") continue;
    if (part == "..") {
      if (stack.empty()) return std::nullopt;  // climbs out of the folder
      stack.pop_back();
      continue;
    }
    stack.push_back(std::move(part));
  }
  fs::path path = joined(folder, stack);
  if (!staysInside(folder, path)) return std::nullopt;
  return path;
}

bool staysInside(const fs::path& folder, const fs::path& absolute) {
  if (!isWithin(folder, absolute)) return false;
  auto realFolder = realLocation(folder);
  auto real = realLocation(absolute);
  // A location that cannot be determined counts as outside.
  return realFolder && real && isWithin(*realFolder, *real);
}

}  // namespace zphfile
