// The service's answer to the channel list: either an array of channels, or an object that may
// carry a text "error".
#pragma once

#include "updater/records/ChannelInfo.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace updater {

struct ListChannelsDec {
  std::optional<std::vector<ChannelInfo>> channels;
  std::optional<std::string> error;

  // An array of valid channels, else an object (a non-text "error" is ignored); anything else,
  // such as an array with a channel without an integer "id", throws DecodingError.
  static ListChannelsDec decode(const nlohmann::json& json);
};

}  // namespace updater
