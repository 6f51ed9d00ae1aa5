#include "runtime/webkit/AppScheme.h"

#include <platform/Hex.h>

#include <gio/gio.h>
#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace runtime::webkit {
namespace fs = std::filesystem;

namespace {

// Decodes each "%" and two hexadecimal digits once; any other "%" is kept as it is, as browsers
// send a bare one ("100%.png") and web servers serve the file so named.
std::string percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    int hi = -1, lo = -1;
    if (in[i] == '%' && i + 2 < in.size()) {
      hi = platform::hexDigitValue(in[i + 1]);
      lo = platform::hexDigitValue(in[i + 2]);
    }
    if (hi < 0 || lo < 0) {
      out.push_back(in[i]);
      continue;
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool isInside(const fs::path& child, const fs::path& parent) {
  auto c = child.begin(), p = parent.begin();
  for (; p != parent.end(); ++p, ++c) {
    if (p->empty()) continue;  // a trailing separator of the parent
    if (c == child.end() || *c != *p) return false;
  }
  return true;
}

}  // namespace

std::string originOf(const std::string& url) {
  // Only the scheme and the authority make the origin: the rest is left out before parsing, so a
  // path that a strict parser refuses (a bare "%" in a file name) does not hide its origin.
  const auto authority = url.find("://");
  const std::string head = authority == std::string::npos ? url : url.substr(0, url.find_first_of("/?#", authority + 3));
  GUri* uri = g_uri_parse(head.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return {};
  std::string origin;
  const char* host = g_uri_get_host(uri);
  if (host && *host && !g_uri_get_userinfo(uri)) {
    char* scheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
    char* lowerHost = g_ascii_strdown(host, -1);
    origin = std::string(scheme) + "://" + lowerHost;
    int port = g_uri_get_port(uri);
    bool defaultPort = (std::string_view(scheme) == "http" && port == 80) || (std::string_view(scheme) == "https" && port == 443);
    if (port > 0 && !defaultPort) origin += ":" + std::to_string(port);
    g_free(lowerHost);
    g_free(scheme);
  }
  g_uri_unref(uri);
  return origin;
}

std::string userScriptPattern(const std::string& origin) {
  auto hostStart = origin.find("://");
  if (hostStart == std::string::npos) return {};
  auto portStart = origin.find(':', hostStart + 3);
  return origin.substr(0, portStart) + "/*";
}

std::optional<fs::path> resolveRequestPath(const fs::path& base, std::string_view requestPath) {
  // The query and fragment never name a file.
  requestPath = requestPath.substr(0, requestPath.find_first_of("?#"));
  const std::string decoded = percentDecode(requestPath);
  if (decoded.find('\0') != std::string::npos || decoded.find('\\') != std::string::npos) return std::nullopt;

  fs::path relative;
  bool endsWithSlash = decoded.empty() || decoded.back() == '/';
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + start, end - start);
    if (segment == "..") return std::nullopt;
    if (!segment.empty() && segment != ".") relative /= std::string(segment);
    start = end + 1;
  }

  std::error_code ec;
  fs::path root = fs::weakly_canonical(base, ec);
  if (ec) return std::nullopt;
  fs::path file = root / relative;
  if (endsWithSlash || fs::is_directory(file, ec)) file /= "index.html";

  // Follow links that already exist: a link inside the folder must not lead out of it.
  fs::path resolved = fs::weakly_canonical(file, ec);
  if (ec || !isInside(resolved, root)) return std::nullopt;
  return resolved;
}

std::string mimeTypeFor(const fs::path& file) {
  // The web's own names where the desktop's database has none, or another (it calls scripts
  // "application/javascript", a WAV file "audio/x-wav", an .otf file a formula template).
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kWebTypes{{
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".cjs", "text/javascript"},
      {".wasm", "application/wasm"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".otf", "font/otf"},
      {".wav", "audio/wav"},
      {".weba", "audio/webm"},
  }};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [suffix, type] : kWebTypes)
    if (suffix == ext) return std::string(type);

  // By the name alone: the file is not read to guess, as a web server does not.
  const std::string name = file.filename().string();
  char* contentType = g_content_type_guess(name.c_str(), nullptr, 0, nullptr);
  char* mime = contentType ? g_content_type_get_mime_type(contentType) : nullptr;
  std::string type = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(contentType);
  return type;
}

}  // namespace runtime::webkit
