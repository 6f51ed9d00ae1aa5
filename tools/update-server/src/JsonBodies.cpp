/*
 * Builds and sends the JSON answers and reads JSON input without throwing on malformed text or on
 * members of the wrong type.
 */
#include "JsonBodies.h"

namespace updateserver {

json errorBody(const std::string& error, const std::string& message) {
  return {{"error", error}, {"message", message}};
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Recorded request bodies and headers are raw bytes; never let them break the answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

std::string text(const json& object, const char* key) {
  // find() gives end() for a missing key, whereas operator[] on a const object requires the key to
  // exist.
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

std::optional<json> parseObject(const httplib::Request& req, httplib::Response& res) {
  // With exceptions off, malformed text gives a discarded value, which is no object and so gets
  // the 400.
  json body = json::parse(req.body, nullptr, false);
  if (body.is_object()) return body;
  reply(res, 400, errorBody("invalid_json", "Request body is not a JSON object"));
  return std::nullopt;
}

}  // namespace updateserver
