// Reading request bodies and writing JSON answers, shared by every endpoint.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace updateserver {

using json = nlohmann::json;

inline constexpr const char* kJsonType = "application/json";

json errorBody(const std::string& error, const std::string& message);

// Answers `status` with `body` as JSON.
void reply(httplib::Response& res, int status, const json& body);

// The text or flag under `key`; `fallback` (or "") when absent or of another type.
std::string text(const json& object, const char* key);
bool flag(const json& object, const char* key, bool fallback);

// The request's body as a JSON object; none, with a 400 answer in `res`, when it is not one.
std::optional<json> parseObject(const httplib::Request& req, httplib::Response& res);

}  // namespace updateserver
