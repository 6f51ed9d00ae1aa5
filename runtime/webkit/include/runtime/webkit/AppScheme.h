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

// "<scheme>://<host>[:<port>]" of an absolute URL, scheme and host in lower case, the port only when
// it is not the scheme's default (http 80, https 443); empty when the URL has no host or does not
// parse. Two URLs are of one origin when these are equal.
std::string originOf(const std::string& url);

// The allow-list pattern of user scripts for an origin ("app://localhost/*"). WebKit matches the
// host only, so the port is left out; the native side checks the whole origin.
std::string userScriptPattern(const std::string& origin);

// The file under `base` that the request path names, or nothing when the path is malformed or would
// leave the folder. Percent-escapes are decoded once; "." segments are dropped; a ".." segment, a
// NUL, or a resolved file (symbolic links followed) outside `base` refuses the request. A path
// naming a folder, or ending in "/", gives that folder's "index.html". The file need not exist.
std::optional<std::filesystem::path> resolveRequestPath(const std::filesystem::path& base,
                                                        std::string_view requestPath);

// The MIME type of a file, by its extension; "application/octet-stream" for unknown ones.
std::string mimeTypeFor(const std::filesystem::path& file);

}  // namespace runtime::webkit
