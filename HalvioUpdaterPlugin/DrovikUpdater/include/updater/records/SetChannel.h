// The result of setting or unsetting the device's channel. An empty `error` means success.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

namespace updater {

struct SetChannel {
  std::string status;
  std::string error;
  std::string message;

  // {"status", "error", "message"}
  nlohmann::ordered_json toDict() const;
};

}  // namespace updater
