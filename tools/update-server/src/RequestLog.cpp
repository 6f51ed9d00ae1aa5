/*
 * Keeps one JSON entry per request path. A new request replaces the entry but carries its count
 * forward, and readers get copies made under the lock.
 */
#include "RequestLog.h"

namespace updateserver {

using json = nlohmann::json;

void RequestLog::record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // The server library files the peer's addresses among the headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    headers[name] = value;
  }
  json query = json::object();
  // A parameter sent more than once keeps only the last value visited.
  for (const auto& [name, value] : req.params) query[name] = value;
  std::lock_guard lock(mutex_);
  // operator[] creates a null entry for a new path, hence the is_object() test. The count must be
  // read before the entry is overwritten.
  json& entry = requests_[req.path];
  int64_t count = entry.is_object() ? entry.value("count", int64_t{0}) : 0;
  entry = {{"method", req.method}, {"headers", headers}, {"query", query}, {"body", req.body}, {"count", count + 1}};
}

json RequestLog::all() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<json> RequestLog::find(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = requests_.find(path);
  if (it == requests_.end()) return std::nullopt;
  return *it;
}

void RequestLog::clear() {
  std::lock_guard lock(mutex_);
  requests_ = json::object();
}

}  // namespace updateserver
