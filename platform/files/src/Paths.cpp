/*
 * Works on path components, so doubled or trailing slashes make no difference. realLocation()
 * takes them from a queue and puts a link's target back at its front.
 */
#include "platform/Paths.h"

#include <deque>

namespace fs = std::filesystem;

namespace platform::paths {
namespace {

constexpr int kMaxLinkHops = 40;

}  // namespace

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

// /a/bc is not within /a/b, though the text begins alike; the base "/" has no components and holds
// every path.
bool isWithin(const fs::path& base, const fs::path& path) {
  auto b = components(base.string());
  auto p = components(path.string());
  if (p.size() < b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (b[i] != p[i]) return false;
  return true;
}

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
    // A missing entry is not a link, so its name is kept and a path yet to be made still gets a
    // location.
    if (fs::symlink_status(next, ec).type() != fs::file_type::symlink) {
      result = std::move(next);
      continue;
    }
    // A link to itself ends here on the 41st hop.
    if (++hops > kMaxLinkHops) return std::nullopt;
    fs::path target = fs::read_symlink(next, ec);
    if (ec) return std::nullopt;
    if (target.is_absolute()) result = "/";
    auto parts = components(target.string());
    // For /a/l/x with l -> ../b, `result` is still /a and the queue becomes "..", "b", "x", which
    // gives /b/x.
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return result;
}

}  // namespace platform::paths
