#include "zphfile/ZPHFILEFolders.h"

#include <platform/Container.h>

#include <deque>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace zphfile {

namespace {

constexpr int kMaxLinkHops = 40;

std::vector<std::string> components(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    if (slash > start) out.emplace_back(text.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

fs::path joined(const fs::path& base, const std::vector<std::string>& parts) {
  fs::path out = base;
  for (const auto& part : parts) out /= part;
  return out;
}

// Where `absolute` really is once every symbolic link on the way is followed, dangling ones
// included (their target counts as the place). Nothing for a loop or an unreadable link.
std::optional<fs::path> realLocation(const fs::path& absolute) {
  std::deque<std::string> todo;
  for (auto& part : components(absolute.string())) todo.push_back(std::move(part));
  fs::path result = "/";
  int hops = 0;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      result = result.parent_path();
      continue;
    }
    fs::path next = result / part;
    std::error_code ec;
    if (fs::symlink_status(next, ec).type() != fs::file_type::symlink) {
      result = std::move(next);
      continue;
    }
    if (++hops > kMaxLinkHops) return std::nullopt;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) result = "/";
    auto parts = components(target.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return result;
}

bool isWithin(const fs::path& base, const fs::path& path) {
  auto b = components(base.string());
  auto p = components(path.string());
  if (p.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return false;
  return true;
}

}  // namespace

ZPHFILEFolders ZPHFILEFolders::of(const platform::Container& container) {
  return ZPHFILEFolders{container.root(),   container.documents(), container.library(),
                        container.caches(), container.noCloud(),   container.tmp()};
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
  return realFolder && real && isWithin(*realFolder, *real);
}

}  // namespace zphfile
