// One statistics event: the device record plus optional metadata and the time it happened. The
// same JSON goes on the wire and into the pending-statistics file.
#pragma once

#include "updater/records/InfoObject.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace updater {

struct StatsEvent : InfoObject {
  std::optional<std::map<std::string, std::string>> metadata;
  std::int64_t timestamp = 0;  // milliseconds since 1970

  bool operator==(const StatsEvent&) const = default;

  // The device record's keys, then "metadata" when present and "timestamp".
  nlohmann::ordered_json encode() const;
  // Requires "timestamp"; throws DecodingError.
  static StatsEvent decode(const nlohmann::json& json);
};

}  // namespace updater
