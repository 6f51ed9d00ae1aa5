// The engine's result of the latest-bundle query. `kind` "failed" marks every failure, with a code
// in `error` and a text in `message`. A value: each caller gets its own copy.
#pragma once

#include "updater/records/AppVersionDec.h"
#include "updater/records/ManifestEntry.h"

#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace updater {

struct AppVersion {
  std::string version;
  std::string checksum;
  std::string url;
  std::optional<std::string> message;
  std::optional<std::string> error;
  std::optional<std::string> kind;
  std::optional<std::string> sessionKey;
  std::optional<bool> major;
  std::optional<bool> breaking;
  std::optional<std::map<std::string, std::string>> data;
  std::optional<std::vector<ManifestEntry>> manifest;
  std::optional<nlohmann::json> missing;       // filled by the plugin
  std::optional<nlohmann::json> downloadSize;  // filled by the plugin
  std::optional<std::string> link;
  std::optional<std::string> comment;
  int statusCode = 0;

  // The 16 fields under their names; absent ones are null, the manifest a list of entry dictionaries.
  nlohmann::ordered_json toDict() const;
};

// Every field present in the answer replaces the target's (session_key goes to sessionKey);
// missing, downloadSize and statusCode are never touched.
void fillAppVersion(const AppVersionDec& answer, AppVersion& target);

}  // namespace updater
