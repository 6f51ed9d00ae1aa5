// Where a path really leads. The checks that keep a page's paths inside its folders, and out of the
// engine's places, compare paths component by component, as written and once every symbolic link on
// the way is followed.
//
// Pure functions over the file system as it is at the call; they read it and change nothing. Safe
// from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::paths {

// The non-empty "/"-separated components of `text`.
std::vector<std::string> components(std::string_view text);

// True when `path` is `base` or lies below it, compared component by component (no file-system
// access; "." and ".." are not resolved).
bool isWithin(const std::filesystem::path& base, const std::filesystem::path& path);

// Where `absolute` really is once every symbolic link on the way is followed, dangling ones
// included (their target counts as the place). Nothing for a loop or an unreadable link.
std::optional<std::filesystem::path> realLocation(const std::filesystem::path& absolute);

}  // namespace platform::paths
