#include "updater/records/SetChannelDec.h"

#include "updater/records/JsonFields.h"

namespace updater {

SetChannelDec SetChannelDec::decode(const nlohmann::json& json) {
  using namespace jsonfields;
  requireObject(json);
  return SetChannelDec{optionalString(json, "status"), optionalString(json, "error"), optionalString(json, "message"),
                       optionalBool(json, "unset")};
}

}  // namespace updater
