// /channel_self: the channel list (GET), joining a channel (POST) and the device's channel (PUT),
// with the channels devices joined by themselves.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <httplib.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "ServedFolder.h"

namespace updateserver {

class ChannelEndpoints {
 public:
  explicit ChannelEndpoints(const ServedFolder& folder) : folder_(folder) {}

  void list(httplib::Response& res) const;                                  // GET
  void join(const httplib::Request& req, httplib::Response& res);           // POST
  void current(const httplib::Request& req, httplib::Response& res) const;  // PUT

  // The channel `deviceId` joined, else the first public one, else "production".
  std::string channelFor(const std::string& deviceId) const;

  // Forgets every device's choice.
  void clearJoins();

 private:
  // channels.json, or else one channel per folder in channels/.
  nlohmann::json channels() const;
  std::string joinedBy(const std::string& deviceId) const;

  const ServedFolder& folder_;
  mutable std::mutex mutex_;                   // guards joined_
  std::map<std::string, std::string> joined_;  // device_id -> channel joined by itself
};

}  // namespace updateserver
