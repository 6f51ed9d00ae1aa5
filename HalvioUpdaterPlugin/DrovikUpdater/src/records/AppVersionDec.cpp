/*
 * Decodes a server answer from JSON into optional fields, so that fillAppVersion can tell what was
 * sent from what was not. The object check comes first, ahead of the lookups by key.
 */
#include "updater/records/AppVersionDec.h"

#include "updater/records/DecodingError.h"

#include <platform/JsonReader.h>

namespace updater {

AppVersionDec AppVersionDec::decode(const nlohmann::json& json) {
  using namespace platform::jsonread;
  requireObject(json);
  AppVersionDec answer;
  answer.version = optionalString(json, "version");
  answer.checksum = optionalString(json, "checksum");
  answer.url = optionalString(json, "url");
  answer.message = optionalString(json, "message");
  answer.error = optionalString(json, "error");
  answer.kind = optionalString(json, "kind");
  // Read in snake case, whereas AppVersion::toDict writes "sessionKey", so that output does not
  // decode back into this field.
  answer.session_key = optionalString(json, "session_key");
  answer.major = optionalBool(json, "major");
  answer.breaking = optionalBool(json, "breaking");
  answer.data = optionalStringMap(json, "data");
  answer.manifest = ManifestEntry::decodeManifestOf(json);
  answer.link = optionalString(json, "link");
  answer.comment = optionalString(json, "comment");
  return answer;
}

}  // namespace updater
