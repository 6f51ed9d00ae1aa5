// The update service's answer to the latest-bundle query, as decoded. Every key is optional.
#pragma once

#include "updater/records/ManifestEntry.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct AppVersionDec {
  std::optional<std::string> version;
  std::optional<std::string> checksum;
  std::optional<std::string> url;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> kind;
  std::optional<std::string> session_key;
  std::optional<bool> major;
  std::optional<bool> breaking;
  std::optional<std::map<std::string, std::string>> data;
  std::optional<std::vector<ManifestEntry>> manifest;
  std::optional<std::string> link;
  std::optional<std::string> comment;

  // Throws DecodingError when the answer is not an object or a key has the wrong type.
  static AppVersionDec decode(const nlohmann::json& json);
};

}  // namespace updater
