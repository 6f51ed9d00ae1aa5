// One channel of the service's channel list. "id" is required.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace updater {

struct ChannelInfo {
  std::int64_t id = 0;
  std::optional<std::string> name;
  std::optional<bool> isPublic;  // "public"
  std::optional<bool> allow_self_set;

  // Throws DecodingError on a non-object, a wrong type or a missing "id".
  static ChannelInfo decode(const nlohmann::json& json);
  // {"id", "name" ("" when absent), "public", "allow_self_set" (false when absent)}
  nlohmann::ordered_json toDict() const;
};

}  // namespace updater
