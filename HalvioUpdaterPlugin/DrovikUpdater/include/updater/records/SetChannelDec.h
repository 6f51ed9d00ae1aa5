// The service's answer to a set-channel request.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace updater {

struct SetChannelDec {
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<bool> unset;

  // Throws DecodingError on a non-object or a wrong type.
  static SetChannelDec decode(const nlohmann::json& json);
};

}  // namespace updater
