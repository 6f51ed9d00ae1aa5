// The custom scheme the page is served from ("app://localhost/..."): which file a request names, and
// its MIME type. The WebKit glue lives in WebKitBridgeViewController.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::webkit {

inline constexpr const char* kAppScheme = "app";
inline constexpr const char* kAppOrigin = "app://localhost";

// The file under `base` that the request path names, or nothing when the path is malformed or would
// leave the folder. Percent-escapes are decoded once; "." segments are dropped; a ".." segment, a
// NUL, or a resolved file (symbolic links followed) outside `base` refuses the request. A path
// naming a folder, or ending in "/", gives that folder's "index.html". The file need not exist.
std::optional<std::filesystem::path> resolveRequestPath(const std::filesystem::path& base,
                                                        std::string_view requestPath);

// The MIME type of a file, by its extension; "application/octet-stream" for unknown ones.
std::string mimeTypeFor(const std::filesystem::path& file);

}  // namespace runtime::webkit
