// A minimal cookie store: keeps the cookies of responses by host and gives them back as a Cookie
// header. Domain, Path, Secure and Expires attributes are not interpreted; "Max-Age" of zero or less
// removes the cookie.
//
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

class CookieJar {
 public:
  static CookieJar& shared();

  // Stores each Set-Cookie header value of a response from `url`.
  void storeResponseCookies(const std::string& url, const std::vector<std::string>& setCookieHeaders);
  // "a=1; b=2" for the host of `url`, in name order, or none when it has no cookie.
  std::optional<std::string> cookieHeader(const std::string& url) const;
  std::map<std::string, std::string> cookies(const std::string& url) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::map<std::string, std::string>> byHost_;
};

// The lower-case host of an absolute URL, or empty.
std::string hostOfUrl(const std::string& url);

}  // namespace runtime
