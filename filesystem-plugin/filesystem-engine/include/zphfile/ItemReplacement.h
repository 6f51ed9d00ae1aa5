// Replacing a file or folder without ever losing the one in place: the new item is prepared beside
// the destination, under a temporary name in the same folder, and renamed over it in one step.
#pragma once

#include <filesystem>

namespace zphfile {

// A name not in use beside `destination`, in the same folder, for preparing its replacement.
std::filesystem::path siblingTemporaryPath(const std::filesystem::path& destination);

// Copies `from` to `to` as fs::copy(recursive | copy_symlinks) does (links as links, files and
// folders with their owner's permissions, none for the group and others), but a file's bytes go through read and write: the library reports a copy cut
// short (a full disk) as an I/O error, and the page is owed the system's reason. Throws
// std::system_error; what was copied before a failure stays.
void copyTree(const std::filesystem::path& from, const std::filesystem::path& to);

// Puts `prepared` where `destination` is. A file (or link) at the destination is replaced at once.
// A folder at the destination is refused (EEXIST) unless `replaceFolders`, in which case it is
// moved aside, the prepared item moved in, and only then removed; a failure moves it back. With
// the two on different file systems, the prepared item is first copied beside the destination.
// Throws std::system_error; `prepared` is left where it was on failure.
void replaceItem(const std::filesystem::path& prepared, const std::filesystem::path& destination,
                 bool replaceFolders);

}  // namespace zphfile
