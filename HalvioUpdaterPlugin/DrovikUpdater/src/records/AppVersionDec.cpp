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
  answer.session_key = optionalString(json, "session_key");
  answer.major = optionalBool(json, "major");
  answer.breaking = optionalBool(json, "breaking");
  answer.data = optionalStringMap(json, "data");
  if (const auto it = json.find("manifest"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) throw DecodingError("manifest", "Expected to decode an array for key \"manifest\"");
    std::vector<ManifestEntry> entries;
    entries.reserve(it->size());
    for (const auto& entry : *it) entries.push_back(ManifestEntry::decode(entry));
    answer.manifest = std::move(entries);
  }
  answer.link = optionalString(json, "link");
  answer.comment = optionalString(json, "comment");
  return answer;
}

}  // namespace updater
