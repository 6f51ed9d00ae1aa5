// The folder being served and the address it is reached at, read by every endpoint.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

namespace updateserver {

// Files are read and hashed in chunks of this size: bundles may be large.
inline constexpr size_t kChunk = 64 * 1024;

struct ServedFolder {
  std::filesystem::path root;  // absolute; set by start() before any worker runs
  int port = 0;

  std::filesystem::path bundles() const { return root / "bundles"; }
  std::filesystem::path files() const { return root / "files"; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
};

}  // namespace updateserver
