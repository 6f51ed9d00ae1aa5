/*
 * Compares a path with the places both as written and with links followed, since a link on either
 * side can make one spelling miss. The places' links are followed once, in the constructor; the
 * path's at each check.
 */
#include "platform/EnginePlaces.h"

#include "platform/Paths.h"

namespace fs = std::filesystem;

namespace platform {
namespace {

bool inPlace(const fs::path& path, const fs::path& folder, const std::string& prefix) {
  if (!paths::isWithin(folder, path)) return false;
  if (prefix.empty()) return true;
  // With folder /c/Lib and prefix "ab", depth is 2 and /c/Lib/abx/f matches by "abx"; /c/Lib
  // itself has no component there and does not.
  auto inside = paths::components(path.string());
  auto depth = paths::components(folder.string()).size();
  return inside.size() > depth && inside[depth].starts_with(prefix);
}

}  // namespace

EnginePlaces::EnginePlaces(std::vector<EnginePlace> places) : places_(std::move(places)) {
  for (const auto& place : places_)
    resolved_.push_back({place, paths::realLocation(place.folder).value_or(place.folder)});
}

bool EnginePlaces::holds(const fs::path& absolute) const {
  if (resolved_.empty()) return false;
  auto real = paths::realLocation(absolute);
  if (!real) return true;
  for (const auto& [place, realFolder] : resolved_)
    if (inPlace(absolute, place.folder, place.namePrefix) || inPlace(*real, realFolder, place.namePrefix)) return true;
  return false;
}

bool EnginePlaces::encloses(const fs::path& absolute) const {
  if (holds(absolute)) return true;
  auto real = paths::realLocation(absolute).value_or(absolute);
  // Prefixes are ignored here: the folder counts even when no entry with such a name exists.
  for (const auto& [place, realFolder] : resolved_)
    if (paths::isWithin(absolute, place.folder) || paths::isWithin(real, realFolder)) return true;
  return false;
}

}  // namespace platform
