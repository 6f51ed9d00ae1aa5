// POST /stats: every statistics payload received, kept in arrival order for the tests to read.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>

namespace updateserver {

class StatsEndpoint {
 public:
  void receive(const httplib::Request& req, httplib::Response& res);

  // {"batches": every payload in order, "events": the batches' events flattened}.
  nlohmann::json received() const;
  void clear();

 private:
  mutable std::mutex mutex_;  // guards payloads_
  nlohmann::json payloads_ = nlohmann::json::array();
};

}  // namespace updateserver
