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

// The file under `base` that the request path names, or nothing when the path would leave the
// folder. Percent-escapes are decoded once, and a "%" that begins none (no two hexadecimal digits
// after it) is taken as it is; "." segments are dropped; a ".." segment, a NUL, a backslash, or a
// resolved file (symbolic links followed) outside `base` refuses the request. A path naming a
// folder, or ending in "/", gives that folder's "index.html". The file need not exist.
std::optional<std::filesystem::path> resolveRequestPath(const std::filesystem::path& base,
                                                        std::string_view requestPath);

// The MIME type of a file, by its name: the desktop's shared type database, with the web's names
// for the few types it names otherwise (scripts, WebAssembly); "application/octet-stream" for
// unknown ones. Safe from any thread.
std::string mimeTypeFor(const std::filesystem::path& file);

}  // namespace runtime::webkit
