// The runtime's request builder for plugins, and the URL request it builds: a URL with its encoded
// parameters, method, headers, time-out and JSON body. Building only: sending is the plugin's job
// (the engine's own transport has its own request type, updater::HttpRequest).
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace runtime {

class UrlRequest {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // The full URL, parameters included.
  const std::string& url() const { return url_; }
  const std::string& method() const { return method_; }
  const Headers& headers() const { return headers_; }
  // The value of a header (names compare case-insensitively), or none.
  std::optional<std::string> header(const std::string& name) const;
  std::chrono::milliseconds timeout() const { return timeout_; }
  // The serialized JSON body, when one was set.
  const std::optional<std::string>& body() const { return body_; }

 private:
  friend class UrlRequestBuilder;
  std::string url_;
  std::string method_ = "GET";
  Headers headers_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
  std::optional<std::string> body_;
};

class UrlRequestBuilder {
 public:
  explicit UrlRequestBuilder(std::string url);

  UrlRequestBuilder& setMethod(std::string method);
  // Query parameters, percent-encoded (all but A-Z a-z 0-9 - . _ ~) and appended in order to the
  // URL's query, before any fragment.
  UrlRequestBuilder& addUrlParam(std::string name, std::string value);
  // From a JSON object, in key order: texts as they are, numbers and booleans as JSON text, each
  // element of an array as its own parameter of that name; null values are left out.
  UrlRequestBuilder& setUrlParams(const nlohmann::json& params);
  // Replaces a header of the same name (case-insensitive).
  UrlRequestBuilder& setHeader(std::string name, std::string value);
  // From a JSON object of texts; other values are left out.
  UrlRequestBuilder& setHeaders(const nlohmann::json& headers);
  UrlRequestBuilder& setTimeout(std::chrono::milliseconds timeout);
  // Serializes the body and sets "Content-Type: application/json" unless a content type was set.
  UrlRequestBuilder& setBody(const nlohmann::json& body);

  UrlRequest build() const;

 private:
  std::string url_;
  std::vector<std::pair<std::string, std::string>> params_;
  UrlRequest request_;
};

}  // namespace runtime
