// The one rule for an address the engine's client asks: the update, statistics and channel
// endpoints, a bundle's or a file's download, a preview's payload. Start-up's warnings, the checks
// before each use and the HTTP session itself all judge by it, so an address that start-up lets
// pass is one the client asks, and one it warns about is never asked.
//
// The rule: libcurl parses the text (no blank or control character), it begins with "http://" or
// "https://" as written (lower case), and a host follows the two slashes.
//
// Thread-safety: no shared state.
#pragma once

#include <curl/curl.h>

#include <string>

namespace updater {

// Why a text is not a service address.
enum class AddressFault {
  none,
  notAUrl,          // libcurl cannot read it as a URL at all
  notHttpWithHost,  // a URL, but not http:// or https:// with a host
};

struct ServiceAddress {
  AddressFault fault = AddressFault::notAUrl;
  std::string host;          // not empty when there is no fault
  bool hasUserInfo = false;  // a user name or password before the host

  explicit operator bool() const { return fault == AddressFault::none; }
};

// `parsed`, when given, is left holding libcurl's reading of the text, for a transfer to use as
// it is.
ServiceAddress checkServiceAddress(const std::string& text, CURLU* parsed = nullptr);
inline bool isServiceAddress(const std::string& text) { return static_cast<bool>(checkServiceAddress(text)); }

}  // namespace updater
