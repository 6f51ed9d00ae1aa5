/*
 * Keeps cookies in memory by host and name and writes them out as a Cookie header. Responses go in
 * through storeResponseCookies and requests read back through cookieHeader, both reducing the URL
 * to its host with hostOfUrl, so the ports and paths of one host share their cookies. One mutex
 * guards the map, and readers get copies, so nothing they hold changes under them.
 */
#include "runtime/CookieJar.h"

#include <algorithm>
#include <cctype>
#include <charconv>

namespace runtime {

namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// True when an attribute of the Set-Cookie value says the cookie is already gone.
bool expiresNow(std::string_view attributes) {
  while (!attributes.empty()) {
    auto semicolon = attributes.find(';');
    auto attribute = trim(attributes.substr(0, semicolon));
    attributes = semicolon == std::string_view::npos ? std::string_view() : attributes.substr(semicolon + 1);
    auto equals = attribute.find('=');
    if (equals == std::string_view::npos || lower(trim(attribute.substr(0, equals))) != "max-age") continue;
    auto value = trim(attribute.substr(equals + 1));
    long long seconds = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Only a whole number counts: "0" and "-1" end the cookie, while "0x" stops before the end of
    // the value and is passed over.
    if (error == std::errc() && end == value.data() + value.size() && seconds <= 0) return true;
  }
  return false;
}

}  // namespace

std::string hostOfUrl(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  // An IPv6 address has colons of its own, so it is cut at its bracket before the port's colon is
  // looked for.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    return close == std::string::npos ? std::string() : lower(authority.substr(0, close + 1));
  }
  if (auto colon = authority.find(':'); colon != std::string::npos) authority.erase(colon);
  return lower(authority);
}

CookieJar& CookieJar::shared() {
  // Never destroyed: a transfer on a pool thread may still finish while the process exits.
  static auto* jar = new CookieJar;
  return *jar;
}

void CookieJar::storeResponseCookies(const std::string& url, const std::vector<std::string>& setCookieHeaders) {
  auto host = hostOfUrl(url);
  if (host.empty()) return;
  std::lock_guard lock(mutex_);
  auto& cookies = byHost_[host];
  for (const auto& header : setCookieHeaders) {
    std::string_view text = header;
    auto semicolon = text.find(';');
    auto pair = trim(text.substr(0, semicolon));
    // The first "=" splits the pair, so "a=b=c" stores "b=c" under "a".
    auto equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    auto name = std::string(trim(pair.substr(0, equals)));
    if (name.empty()) continue;
    auto attributes = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    if (expiresNow(attributes)) {
      cookies.erase(name);
    } else {
      cookies[name] = std::string(trim(pair.substr(equals + 1)));
    }
  }
  // The lookup above made an entry even if no header held a cookie; an empty one is not kept.
  if (cookies.empty()) byHost_.erase(host);
}

// Takes no lock itself: cookies() does, and hands back a copy. The pairs come in name order, as in
// "a=1; b=2".
std::optional<std::string> CookieJar::cookieHeader(const std::string& url) const {
  auto all = cookies(url);
  if (all.empty()) return std::nullopt;
  std::string header;
  for (const auto& [name, value] : all) {
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  return header;
}

std::map<std::string, std::string> CookieJar::cookies(const std::string& url) const {
  auto host = hostOfUrl(url);
  std::lock_guard lock(mutex_);
  auto it = byHost_.find(host);
  return it == byHost_.end() ? std::map<std::string, std::string>() : it->second;
}

void CookieJar::clear() {
  std::lock_guard lock(mutex_);
  byHost_.clear();
}

}  // namespace runtime
