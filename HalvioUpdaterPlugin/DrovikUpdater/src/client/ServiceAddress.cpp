#include "updater/client/ServiceAddress.h"

#include <memory>
#include <string_view>

namespace updater {

ServiceAddress checkServiceAddress(const std::string& text, CURLU* parsed) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> own(parsed ? nullptr : curl_url(), curl_url_cleanup);
  CURLU* parts = parsed ? parsed : own.get();
  ServiceAddress address;
  // A zero byte would end the text libcurl reads before the end of the one judged.
  if (text.find('\0') != std::string::npos) return address;
  // libcurl takes any scheme here, so that an address of another scheme is told from one that is
  // no URL at all.
  if (!parts || curl_url_set(parts, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return address;
  address.fault = AddressFault::notHttpWithHost;
  const std::string_view written(text);
  const std::size_t slashes = written.find("://");
  const std::string_view scheme = written.substr(0, slashes);
  // libcurl would take "http:///x" for the host "x": the host must follow the two slashes.
  if ((scheme != "http" && scheme != "https") || written.substr(slashes + 3).starts_with('/')) return address;
  const auto part = [&](CURLUPart which) {
    char* value = nullptr;
    std::string found;
    if (curl_url_get(parts, which, &value, 0) == CURLUE_OK && value) found = value;
    curl_free(value);
    return found;
  };
  address.host = part(CURLUPART_HOST);
  if (address.host.empty()) return address;
  // Present, even empty ("http://@host"), is present.
  const auto present = [&](CURLUPart which) {
    char* value = nullptr;
    const bool found = curl_url_get(parts, which, &value, 0) == CURLUE_OK && value;
    curl_free(value);
    return found;
  };
  address.hasUserInfo = present(CURLUPART_USER) || present(CURLUPART_PASSWORD);
  address.fault = AddressFault::none;
  return address;
}

}  // namespace updater
