// The last request seen on each path, with how many came, for tests to check what a client sent.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace updateserver {

class RequestLog {
 public:
  void record(const httplib::Request& req);

  // Path -> {"method", "headers", "query", "body", "count"}.
  nlohmann::json all() const;
  // The entry of `path`; none for a path never seen.
  std::optional<nlohmann::json> find(const std::string& path) const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards requests_
  nlohmann::json requests_ = nlohmann::json::object();
};

}  // namespace updateserver
