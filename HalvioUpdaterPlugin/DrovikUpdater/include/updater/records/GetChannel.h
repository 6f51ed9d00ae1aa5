// The result of asking the service which channel the device is in. An empty `error` means success.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace updater {

struct GetChannel {
  std::string channel;
  std::string status;
  std::string error;
  std::string message;
  bool allowSet = true;

  // {"channel", "status", "error", "message", "allowSet"}
  nlohmann::ordered_json toDict() const;
};

}  // namespace updater
