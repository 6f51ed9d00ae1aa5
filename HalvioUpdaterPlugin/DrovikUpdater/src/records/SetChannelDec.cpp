/*
 * Reads the answer to a channel change from JSON, with the object check first and every field read
 * as optional.
 */
#include "updater/records/SetChannelDec.h"

#include <platform/JsonReader.h>

namespace updater {

SetChannelDec SetChannelDec::decode(const nlohmann::json& json) {
  using namespace platform::jsonread;
  requireObject(json);
  return SetChannelDec{optionalString(json, "status"), optionalString(json, "error"), optionalString(json, "message"),
                       optionalBool(json, "unset")};
}

}  // namespace updater
