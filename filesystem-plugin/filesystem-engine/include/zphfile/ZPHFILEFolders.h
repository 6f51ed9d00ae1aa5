// The folders the engine works in, one per directory kind, and the checks that keep every path
// inside them: a path from the page resolves inside its chosen folder (or, for a whole file URL,
// inside the application's container), and no symbolic link on the way leads out. The container's
// engine places lie inside those folders but are never the page's (platform/EnginePlaces.h).
//
// A plain value; the checks read the file system but change nothing.
#pragma once

#include "zphfile/ZPHFILESearchPath.h"

#include <platform/EnginePlaces.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {
class Container;
}

namespace zphfile {

struct ZPHFILEFolders {
  std::filesystem::path container;  // the root every whole file URL must stay under
  std::filesystem::path documents;
  std::filesystem::path library;
  std::filesystem::path caches;
  std::filesystem::path noCloud;
  std::filesystem::path temporary;
  platform::EnginePlaces engine;  // no path may resolve into these

  // Documents, Library, Library/Caches, Library/NoCloud and tmp of the container, and its engine
  // places.
  static ZPHFILEFolders of(const platform::Container& container);
  const std::filesystem::path& folder(ZPHFILEDirectoryType type) const;
};

// `relative` below `folder`: runs of "/" count as one, a leading "/" is ignored, "." and ".." are
// resolved. Nothing when the result leaves `folder`, when the text holds a NUL, or when a symbolic
// link on the way (the last component included) leads out of `folder`.
std::optional<std::filesystem::path> containedPath(const std::filesystem::path& folder, std::string_view relative);

// True when `absolute` (already free of "." and "..") lies in `folder` or is it, and, following
// every symbolic link, still does.
bool staysInside(const std::filesystem::path& folder, const std::filesystem::path& absolute);

// `absolute` with "." and ".." resolved and runs of "/" made one ("/.." is "/").
std::filesystem::path normalizedAbsolute(std::string_view absolute);

}  // namespace zphfile
