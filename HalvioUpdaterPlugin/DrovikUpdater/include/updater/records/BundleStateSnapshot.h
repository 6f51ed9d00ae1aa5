// The three bundle pointers, taken before a tentative switch and written back when it fails.
#pragma once

#include <optional>
#include <string>

namespace updater {

struct BundleStateSnapshot {
  std::string currentPath;            // "serverBasePath"; "" for the builtin bundle
  std::string fallbackId;             // "pastVersion"
  std::optional<std::string> nextId;  // "nextVersion", absent when none

  bool operator==(const BundleStateSnapshot&) const = default;
};

}  // namespace updater
