// The previews kept on the device: one record per bundle that has served as a preview, in the user
// defaults under "HalvioUpdater.previewSessions", turned into list entries for the page and the
// developer menu; the four current-preview keys (app id, payload address, name, source) of the
// preview being started or applied; the cleaning rule for preview texts.
//
// Thread-safety: every method may be called from any thread. The registry and the preview keys of
// the session are read and written under one lock (recursive, so the session's multi-key changes
// can hold it around registry calls); it is never held across a reload or a wait for main.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"

#include "updater/records/BundleInfo.h"

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace updater::plugin {

class PreviewRegistry {
 public:
  static constexpr const char* previewSessionsDefaultsKey = "HalvioUpdater.previewSessions";
  static constexpr const char* previewAppIdDefaultsKey = "HalvioUpdater.previewAppId";
  static constexpr const char* previewPayloadUrlDefaultsKey = "HalvioUpdater.previewPayloadUrl";
  static constexpr const char* previewNameDefaultsKey = "HalvioUpdater.previewName";
  static constexpr const char* previewSourceDefaultsKey = "HalvioUpdater.previewSource";

  explicit PreviewRegistry(UpdaterContext& context) : context_(context) {}

  // Trimmed of blanks and line breaks; none for nothing, an empty text, "undefined" or "null" in
  // any case.
  static std::optional<std::string> cleanPreviewValue(const std::optional<std::string>& text);
  static std::optional<std::string> normalizedOptionalAppId(const std::optional<std::string>& appId) {
    return cleanPreviewValue(appId);
  }
  // The trimmed address when it parses with the scheme "https" or "http" exactly (and a host);
  // none otherwise.
  static std::optional<std::string> parsePreviewDownloadUrl(const std::optional<std::string>& text);
  // As a download address, and besides with no user name or password (the address is stored, listed
  // to the page and logged) and a host name of at most 253 characters (no name in DNS is longer).
  static std::optional<std::string> parsePreviewPayloadUrl(const std::optional<std::string>& text);
  // Why a text that is not blank is no payload address, for the page; empty when it is one.
  static std::string previewPayloadUrlRefusal(const std::string& text);
  // The sort of the list: a's "lastUsedAt" text after b's (a missing one is the empty text).
  static bool isMoreRecentlyUsed(const nlohmann::json& a, const nlohmann::json& b);

  // Bundle id → record; values that are not dictionaries are left out.
  nlohmann::json readPreviewRegistry() const;
  // The entry of a record, or none when its bundle is gone, failed or was deleted.
  std::optional<nlohmann::json> makePreviewListEntry(const std::string& id, const nlohmann::json& record,
                                                     const std::set<std::string>& storedIds,
                                                     const std::string& currentId) const;
  std::optional<nlohmann::json> previewListEntry(const std::string& id) const;
  // Every entry, most recently used first; records without an entry are dropped from the registry.
  std::vector<nlohmann::json> listPreviewEntries();
  // Creates or updates the record of the bundle (moving it from `replacedId` when that differs)
  // and returns its entry.
  nlohmann::json recordPreviewSession(const BundleInfo& bundle, const std::optional<std::string>& replacedId);
  // Removes the record; true when there was one. The registry is written back either way.
  bool removePreview(const std::string& id);
  // Forgets every record.
  void removeAll();

  // The current-preview keys, cleaned; a value that cleans to nothing removes its key.
  struct CurrentPreview {
    std::optional<std::string> appId;
    std::optional<std::string> payloadUrl;
    std::optional<std::string> name;
    std::optional<std::string> source;
  };
  CurrentPreview currentPreview() const;
  void setCurrentPreviewValue(const char* key, const std::optional<std::string>& value);
  void clearCurrentPreview();

  // Runs `body` under the registry's lock.
  template <typename Body>
  auto locked(Body body) const {
    std::lock_guard lock(mutex_);
    return body();
  }

 private:
  void write(const nlohmann::json& registry);
  std::optional<std::string> cleanedText(const char* key) const;

  UpdaterContext& context_;
  mutable std::recursive_mutex mutex_;
};

}  // namespace updater::plugin
