// The service's answer to a get-channel request.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace updater {

struct GetChannelDec {
  std::optional<std::string> channel;
  std::optional<std::string> status;
  std::optional<std::string> error;
  std::optional<std::string> message;
  std::optional<bool> allowSet;

  // Throws DecodingError on a non-object or a wrong type.
  static GetChannelDec decode(const nlohmann::json& json);
};

}  // namespace updater
