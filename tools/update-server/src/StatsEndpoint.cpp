/*
 * Collects posted statistics in memory under a mutex. receive() stores each payload as it came,
 * and received() builds the flattened view afresh on each call.
 */
#include "StatsEndpoint.h"

#include "JsonBodies.h"

namespace updateserver {

void StatsEndpoint::receive(const httplib::Request& req, httplib::Response& res) {
  // Batches are arrays; the one-time rate-limit report is a single object.
  json payload = json::parse(req.body, nullptr, false);
  // Malformed text parses to a discarded value, which is neither kind and is refused here too.
  if (!payload.is_array() && !payload.is_object()) {
    return reply(res, 400, errorBody("invalid_json", "Statistics must be a JSON array or object"));
  }
  {
    std::lock_guard lock(mutex_);
    payloads_.push_back(std::move(payload));
  }
  reply(res, 200, {{"status", "ok"}});
}

json StatsEndpoint::received() const {
  std::lock_guard lock(mutex_);
  json events = json::array();
  for (const json& payload : payloads_) {
    if (payload.is_array()) {
      // Spreads a batch into its elements: [a, b] followed by the single object c gives the events
      // a, b, c.
      events.insert(events.end(), payload.begin(), payload.end());
    } else {
      events.push_back(payload);
    }
  }
  return {{"batches", payloads_}, {"events", events}};
}

void StatsEndpoint::clear() {
  std::lock_guard lock(mutex_);
  payloads_ = json::array();
}

}  // namespace updateserver
