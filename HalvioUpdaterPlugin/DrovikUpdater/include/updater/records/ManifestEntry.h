// One file of a manifest bundle: its path inside the bundle, the SHA-256 of its final content and
// where to fetch it. Every field is optional; the download decides what is usable.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace updater {

struct ManifestEntry {
  std::optional<std::string> file_name;
  std::optional<std::string> file_hash;
  std::optional<std::string> download_url;

  bool operator==(const ManifestEntry&) const = default;

  // Present fields only.
  nlohmann::ordered_json encode() const;
  // Throws DecodingError on a non-object or a wrong type.
  static ManifestEntry decode(const nlohmann::json& json);
  // The list under "manifest" of a record: none when absent or null; DecodingError when it is no
  // array or an entry does not decode.
  static std::optional<std::vector<ManifestEntry>> decodeManifestOf(const nlohmann::json& record);
  // All three keys; absent values are null.
  nlohmann::ordered_json toDict() const;
};

}  // namespace updater
