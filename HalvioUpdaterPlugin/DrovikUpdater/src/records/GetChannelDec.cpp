/*
 * Reads a channel answer from JSON; the check for an object comes before the field lookups, and
 * every field is read as optional.
 */
#include "updater/records/GetChannelDec.h"

#include <platform/JsonReader.h>

namespace updater {

GetChannelDec GetChannelDec::decode(const nlohmann::json& json) {
  using namespace platform::jsonread;
  requireObject(json);
  return GetChannelDec{optionalString(json, "channel"), optionalString(json, "status"), optionalString(json, "error"),
                       optionalString(json, "message"), optionalBool(json, "allowSet")};
}

}  // namespace updater
