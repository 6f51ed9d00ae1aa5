/*
 * Looks up a response header by name; the first match wins.
 */
#include "updater/client/HttpResponse.h"

#include "updater/client/HttpRequest.h"

namespace updater {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameHeaderName(key, name)) return value;
  // A header with an empty value never gets here.
  return std::nullopt;
}

}  // namespace updater
