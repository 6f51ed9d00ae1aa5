// The final HTTP response of a transfer (after redirects): status, headers as received, URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

struct HttpResponse {
  int statusCode = 0;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
  bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

}  // namespace updater
