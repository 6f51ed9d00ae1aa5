// The channels the service offers, each already in its dictionary form (ChannelInfo::toDict). An
// empty `error` means success.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace updater {

struct ListChannels {
  std::vector<nlohmann::ordered_json> channels;
  std::string error;
};

}  // namespace updater
