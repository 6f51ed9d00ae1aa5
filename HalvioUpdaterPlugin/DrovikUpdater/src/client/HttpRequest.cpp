/*
 * Looks up and replaces request headers by name without regard to ASCII case, so setting accept
 * after Accept leaves one entry, at the end of the list.
 */
#include "updater/client/HttpRequest.h"

#include <algorithm>

namespace updater {

bool sameHeaderName(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal would read past a shorter b.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (sameHeaderName(key, name)) return value;
  return std::nullopt;
}

void HttpRequest::setHeader(const std::string& name, std::string value) {
  std::erase_if(headers, [&](const auto& header) { return sameHeaderName(header.first, name); });
  headers.emplace_back(name, std::move(value));
}

}  // namespace updater
