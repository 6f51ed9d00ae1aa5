/*
 * Converts manifest entries between JSON and their optional texts. The two writers differ on an
 * absent field: encode leaves its key out, toDict writes null.
 */
#include "updater/records/ManifestEntry.h"

#include "updater/records/DecodingError.h"

#include <platform/JsonReader.h>

namespace updater {

nlohmann::ordered_json ManifestEntry::encode() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  if (file_name) json["file_name"] = *file_name;
  if (file_hash) json["file_hash"] = *file_hash;
  if (download_url) json["download_url"] = *download_url;
  return json;
}

ManifestEntry ManifestEntry::decode(const nlohmann::json& json) {
  using namespace platform::jsonread;
  requireObject(json, "manifest");
  return ManifestEntry{optionalString(json, "file_name"), optionalString(json, "file_hash"),
                       optionalString(json, "download_url")};
}

std::optional<std::vector<ManifestEntry>> ManifestEntry::decodeManifestOf(const nlohmann::json& record) {
  const auto it = record.find("manifest");
  // Absent and null both mean no manifest, as does a record that is not an object, since find then
  // gives end(). An empty array gives an empty vector instead.
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw DecodingError("manifest", "Expected to decode an array for key \"manifest\"");
  std::vector<ManifestEntry> entries;
  entries.reserve(it->size());
  // A failure in one entry leaves the loop by exception, so no partial list is returned.
  for (const auto& entry : *it) entries.push_back(decode(entry));
  return entries;
}

nlohmann::ordered_json ManifestEntry::toDict() const {
  auto value = [](const std::optional<std::string>& field) {
    // Both branches build a JSON value because the conditional operator needs one common type.
    return field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
  };
  return {{"file_name", value(file_name)}, {"file_hash", value(file_hash)}, {"download_url", value(download_url)}};
}

}  // namespace updater
