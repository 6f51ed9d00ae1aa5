#include "updater/plugin/base/EngineDefaults.h"

#include "updater/records/BundleId.h"
#include "updater/store/BundleStore.h"

#include <platform/Log.h>

#include <array>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace updater::plugin::EngineDefaults {
namespace {

// Stored names, fixed for as long as installed applications hold them.
constexpr std::array<std::string_view, 9> kKeys = {
    BundleStore::HLV_SERVER_PATH,
    BundleStore::FALLBACK_VERSION,
    BundleStore::NEXT_VERSION,
    BundleStore::PREVIEW_FALLBACK_VERSION,
    BundleStore::PENDING_DELETE_IDS,
    "LatestNativeBuildVersion",
    "LatestVersionNative",
    "DELAY_CONDITION_PREFERENCES_DROVIK",
    "appUUID",
};
constexpr std::string_view kPluginPrefix = "HalvioUpdater.";

bool isBundleRecordKey(std::string_view key) {
  const std::string_view suffix = BundleStore::INFO_SUFFIX;
  if (!key.ends_with(suffix)) return false;
  return isValidBundleId(key.substr(0, key.size() - suffix.size()));
}

// An archive download's files as the earlier layout left them in Documents.
bool isArchiveDownloadFile(const std::string& name) {
  return (name.starts_with("package_") && name.ends_with(".tmp")) ||
         (name.starts_with("update_") && name.ends_with(".dat"));
}

void moveArchiveDownloadFiles(const platform::Container& container) {
  std::error_code ec;
  for (fs::directory_iterator it(container.documents(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!isArchiveDownloadFile(name) || !it->is_regular_file(ec)) continue;
    std::error_code moved;
    fs::rename(it->path(), container.archiveDownloads() / name, moved);
  }
}

// The engine's store was there but could not be read, and was set aside: its mark is lost with it,
// and the application's store may since hold what a page wrote under the engine's names.
bool engineStoreWasSetAside(const platform::UserDefaults& engine) {
  const std::string aside = engine.file().filename().string() + ".corrupt-";
  std::error_code ec;
  for (fs::directory_iterator it(engine.file().parent_path(), ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with(aside)) return true;
  return false;
}

}  // namespace

bool isEngineKey(const std::string& key) {
  for (auto name : kKeys)
    if (key == name) return true;
  return key.starts_with(kPluginPrefix) || isBundleRecordKey(key);
}

std::size_t moveOnce(const platform::Container& container, platform::UserDefaults& application,
                     platform::UserDefaults& engine) {
  if (engine.object(kMovedKey)) return 0;
  if (engineStoreWasSetAside(engine)) {
    engine.set(kMovedKey, true);
    engine.synchronize();
    return 0;
  }
  std::vector<std::string> moved;
  const auto all = application.dictionaryRepresentation();
  for (const auto& [key, value] : all.items()) {
    if (!isEngineKey(key)) continue;
    if (!engine.object(key)) engine.set(key, value);
    moved.push_back(key);
  }
  moveArchiveDownloadFiles(container);
  engine.set(kMovedKey, true);
  if (!engine.synchronize()) return 0;  // tried again at the next start; nothing was taken away yet
  for (const auto& key : moved) application.removeObject(key);
  if (!moved.empty()) {
    application.synchronize();
    platform::log::system(platform::log::Priority::Info, "HalvioUpdater",
                          "moved " + std::to_string(moved.size()) + " keys of the update engine from " +
                              application.file().string() + " to its own store " + engine.file().string());
  }
  return moved.size();
}

}  // namespace updater::plugin::EngineDefaults
