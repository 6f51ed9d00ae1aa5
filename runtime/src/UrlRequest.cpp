/*
 * Builds a request step by step: the setters fill a request and a list of URL parameters, and
 * build() joins the parameters to the URL. Header names compare without regard to case, both when
 * looked up and when set, so a name set twice through the builder keeps one entry.
 */
#include "runtime/UrlRequest.h"

#include <platform/PercentEncoding.h>

#include <algorithm>
#include <cctype>

namespace runtime {

using nlohmann::json;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strings go in without JSON quotes, other values as compact JSON. The replace handler keeps dump
// from throwing on invalid UTF-8.
std::string paramText(const json& value) {
  return value.is_string() ? value.get<std::string>() : value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<std::string> UrlRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers_)
    if (sameName(key, name)) return value;
  return std::nullopt;
}

UrlRequestBuilder::UrlRequestBuilder(std::string url) : url_(std::move(url)) {}

UrlRequestBuilder& UrlRequestBuilder::setMethod(std::string method) {
  request_.method_ = std::move(method);
  return *this;
}

UrlRequestBuilder& UrlRequestBuilder::addUrlParam(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
  return *this;
}

UrlRequestBuilder& UrlRequestBuilder::setUrlParams(const json& params) {
  if (!params.is_object()) return *this;
  for (const auto& [name, value] : params.items()) {
    // An array repeats its name: {"a": [1, null, "x"]} gives a=1&a=x. Nulls and empty arrays add
    // nothing.
    if (value.is_array()) {
      for (const auto& element : value)
        if (!element.is_null()) addUrlParam(name, paramText(element));
    } else if (!value.is_null()) {
      addUrlParam(name, paramText(value));
    }
  }
  return *this;
}

UrlRequestBuilder& UrlRequestBuilder::setHeader(std::string name, std::string value) {
  auto& headers = request_.headers_;
  auto it = std::find_if(headers.begin(), headers.end(), [&](const auto& h) { return sameName(h.first, name); });
  if (it != headers.end()) {
    // The first spelling of the name and its place in the list stay; just the value changes.
    it->second = std::move(value);
  } else {
    headers.emplace_back(std::move(name), std::move(value));
  }
  return *this;
}

UrlRequestBuilder& UrlRequestBuilder::setHeaders(const json& headers) {
  if (!headers.is_object()) return *this;
  for (const auto& [name, value] : headers.items())
    if (value.is_string()) setHeader(name, value.get<std::string>());
  return *this;
}

UrlRequestBuilder& UrlRequestBuilder::setTimeout(std::chrono::milliseconds timeout) {
  request_.timeout_ = timeout;
  return *this;
}

UrlRequestBuilder& UrlRequestBuilder::setBody(const json& body) {
  request_.body_ = body.dump(-1, ' ', false, json::error_handler_t::replace);
  // A content type set earlier is kept, and one set later replaces this default.
  if (!request_.header("Content-Type")) setHeader("Content-Type", "application/json");
  return *this;
}

UrlRequest UrlRequestBuilder::build() const {
  // Works on copies, so calling build() again does not append the parameters twice.
  UrlRequest request = request_;
  std::string url = url_;
  if (!params_.empty()) {
    auto hash = url.find('#');
    std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
    if (hash != std::string::npos) url.erase(hash);
    std::string query;
    for (const auto& [name, value] : params_) {
      if (!query.empty()) query += '&';
      query += platform::percentEncode(name) + "=" + platform::percentEncode(value);
    }
    // '\0' means no joiner is needed, because the URL already ends in '?' or '&'.
    char joiner = url.find('?') == std::string::npos ? '?' : (url.back() == '?' || url.back() == '&' ? '\0' : '&');
    if (joiner != '\0') url += joiner;
    url += query + fragment;
  }
  request.url_ = std::move(url);
  return request;
}

}  // namespace runtime
