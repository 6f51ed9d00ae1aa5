/*
 * Turns an update answer into the dictionary handed on to callers, and merges a decoded answer
 * into an existing record. Merging overwrites only what the answer carries, while the dictionary
 * has the same keys every time, with null for whatever is absent.
 */
#include "updater/records/AppVersion.h"

namespace updater {
namespace {

// Both branches are spelled out as JSON values because the conditional operator needs one common
// type.
template <typename T>
nlohmann::ordered_json valueOrNull(const std::optional<T>& field) {
  return field ? nlohmann::ordered_json(*field) : nlohmann::ordered_json(nullptr);
}

template <typename T>
void replaceWhenPresent(const std::optional<T>& from, std::optional<T>& to) {
  if (from) to = from;
}

}  // namespace

nlohmann::ordered_json AppVersion::toDict() const {
  // Starts as null so that an absent manifest stays distinct from an empty one, which becomes [].
  nlohmann::ordered_json manifestList(nullptr);
  if (manifest) {
    manifestList = nlohmann::ordered_json::array();
    for (const auto& entry : *manifest) manifestList.push_back(entry.toDict());
  }
  nlohmann::ordered_json dict = nlohmann::ordered_json::object();
  dict["version"] = version;
  dict["checksum"] = checksum;
  dict["url"] = url;
  dict["message"] = valueOrNull(message);
  dict["error"] = valueOrNull(error);
  dict["kind"] = valueOrNull(kind);
  dict["sessionKey"] = valueOrNull(sessionKey);
  dict["major"] = valueOrNull(major);
  dict["breaking"] = valueOrNull(breaking);
  dict["data"] = valueOrNull(data);
  dict["manifest"] = std::move(manifestList);
  dict["missing"] = missing ? nlohmann::ordered_json(*missing) : nlohmann::ordered_json(nullptr);
  dict["downloadSize"] = downloadSize ? nlohmann::ordered_json(*downloadSize) : nlohmann::ordered_json(nullptr);
  dict["link"] = valueOrNull(link);
  dict["comment"] = valueOrNull(comment);
  dict["statusCode"] = statusCode;
  return dict;
}

// An absent field keeps the target's value, so an answer can replace a value but not clear it: one
// with only a message leaves the earlier url in place. The target's missing, downloadSize and
// statusCode are not touched here.
void fillAppVersion(const AppVersionDec& answer, AppVersion& target) {
  if (answer.version) target.version = *answer.version;
  if (answer.checksum) target.checksum = *answer.checksum;
  if (answer.url) target.url = *answer.url;
  replaceWhenPresent(answer.message, target.message);
  replaceWhenPresent(answer.error, target.error);
  replaceWhenPresent(answer.kind, target.kind);
  replaceWhenPresent(answer.session_key, target.sessionKey);
  replaceWhenPresent(answer.major, target.major);
  replaceWhenPresent(answer.breaking, target.breaking);
  replaceWhenPresent(answer.data, target.data);
  replaceWhenPresent(answer.manifest, target.manifest);
  replaceWhenPresent(answer.link, target.link);
  replaceWhenPresent(answer.comment, target.comment);
}

}  // namespace updater
