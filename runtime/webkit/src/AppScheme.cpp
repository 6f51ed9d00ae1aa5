#include "runtime/webkit/AppScheme.h"

#include <platform/Hex.h>

#include <glib.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <system_error>
#include <utility>

namespace runtime::webkit {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    int hi = platform::hexDigitValue(in[i + 1]), lo = platform::hexDigitValue(in[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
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
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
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
  auto decoded = percentDecode(requestPath);
  if (!decoded || decoded->find('\0') != std::string::npos || decoded->find('\\') != std::string::npos)
    return std::nullopt;

  fs::path relative;
  bool endsWithSlash = decoded->empty() || decoded->back() == '/';
  std::size_t start = 0;
  while (start <= decoded->size()) {
    std::size_t end = decoded->find('/', start);
    if (end == std::string::npos) end = decoded->size();
    std::string_view segment(decoded->data() + start, end - start);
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
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 28> kTypes{{
      {".html", "text/html"},         {".htm", "text/html"},
      {".js", "text/javascript"},     {".mjs", "text/javascript"},
      {".css", "text/css"},           {".json", "application/json"},
      {".map", "application/json"},   {".txt", "text/plain"},
      {".xml", "application/xml"},    {".svg", "image/svg+xml"},
      {".png", "image/png"},          {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},        {".gif", "image/gif"},
      {".webp", "image/webp"},        {".ico", "image/x-icon"},
      {".avif", "image/avif"},        {".woff", "font/woff"},
      {".woff2", "font/woff2"},       {".ttf", "font/ttf"},
      {".otf", "font/otf"},           {".wasm", "application/wasm"},
      {".mp4", "video/mp4"},          {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},         {".wav", "audio/wav"},
      {".pdf", "application/pdf"},    {".webmanifest", "application/manifest+json"},
  }};
  std::string ext = file.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [suffix, type] : kTypes)
    if (suffix == ext) return std::string(type);
  return "application/octet-stream";
}

}  // namespace runtime::webkit
