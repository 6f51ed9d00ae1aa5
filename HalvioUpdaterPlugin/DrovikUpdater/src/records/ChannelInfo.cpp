/*
 * Reads a channel record from JSON, where the id alone is required, and writes it back with
 * defaults in place of absent fields.
 */
#include "updater/records/ChannelInfo.h"

#include "updater/records/DecodingError.h"

#include <platform/JsonReader.h>

namespace updater {

ChannelInfo ChannelInfo::decode(const nlohmann::json& json) {
  using namespace platform::jsonread;
  requireObject(json);
  const auto id = optionalInt64(json, "id");
  if (!id) throw DecodingError("id", "No value associated with key \"id\"");
  return ChannelInfo{*id, optionalString(json, "name"), optionalBool(json, "public"),
                     optionalBool(json, "allow_self_set")};
}

nlohmann::ordered_json ChannelInfo::toDict() const {
  // An absent name is written as an empty text and an absent flag as false, so this form does not
  // tell absent from empty or false.
  return {{"id", id},
          {"name", name.value_or("")},
          {"public", isPublic.value_or(false)},
          {"allow_self_set", allow_self_set.value_or(false)}};
}

}  // namespace updater
