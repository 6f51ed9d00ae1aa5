// The bundle store: records, the four pointers, switching and the start-up check. No cache and no
// lock of its own: every operation reads the user defaults and the disk afresh.
#include "updater/DrovikUpdater.h"

#include "updater/records/BundleId.h"
#include "updater/records/ObjectSavable.h"
#include "updater/records/Text.h"

#include <algorithm>
#include <regex>

namespace fs = std::filesystem;

namespace updater {
namespace {

bool isLive(const BundleInfo& bundle) { return !bundle.isErrorStatus() && !bundle.isDeleted() && !bundle.isDeleting(); }

}  // namespace

std::optional<std::string> DrovikUpdater::pointer(const char* key) const { return defaults_.string(key); }

BundleInfo DrovikUpdater::getBundleInfo(const std::optional<std::string>& maybeId) const {
  const std::string id = maybeId.value_or(BundleInfo::ID_UNKNOWN);
  if (id == BundleInfo::ID_BUILTIN)
    return BundleInfo(BundleInfo::ID_BUILTIN, versionBuild(), BundleStatus::SUCCESS, BundleInfo::DOWNLOADED_BUILTIN, "");
  if (id == BundleInfo::ID_UNKNOWN)
    return BundleInfo(BundleInfo::ID_UNKNOWN, "", BundleStatus::ERROR, BundleInfo::DOWNLOADED_BUILTIN, "");
  try {
    return ObjectSavable::loadObject<BundleInfo>(defaults_, id + INFO_SUFFIX);
  } catch (const ObjectSavableError& failure) {
    error("Failed to parse bundle info");
    debug("Bundle ID: " + text::escapedForLog(id) + ", Error: " + failure.what());
    return BundleInfo(id, "", BundleStatus::PENDING, BundleInfo::DOWNLOADED_BUILTIN, "");
  }
}

bool DrovikUpdater::saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& bundle) {
  const std::string shownId = text::escapedForLog(id);
  if (!bundle) {
    info("Removing info for bundle [" + shownId + "]");
    defaults_.removeObject(id + INFO_SUFFIX);
    return true;
  }
  // Records exist only for downloaded bundles, whose ids are folder names; anything else (a reserved
  // id, a page's "../x") would only leave junk keys behind.
  if (bundle->isBuiltin() || bundle->isUnknown() || !isValidBundleId(id)) {
    info("Not saving info for bundle [" + shownId + "] " + bundle->toString());
    return false;
  }
  const BundleInfo stored = bundle->setId(id);
  info("Storing info for bundle [" + id + "] " + stored.toString());
  try {
    ObjectSavable::saveObject(defaults_, stored, id + INFO_SUFFIX);
  } catch (const ObjectSavableError& failure) {
    error("Failed to save bundle info");
    debug("Bundle ID: " + id + ", Error: " + failure.what());
    return false;
  }
  return true;
}

void DrovikUpdater::setBundleStatus(const std::string& id, BundleStatus status) {
  info("Setting status for bundle [" + text::escapedForLog(id) + "] to " + caseName(status));
  saveBundleInfo(id, getBundleInfo(id).setStatus(plainText(status)));
}

bool DrovikUpdater::hasBundleInfo(const std::string& id) const {
  if (id.empty() || id == BundleInfo::ID_BUILTIN || id == BundleInfo::ID_UNKNOWN) return false;
  return defaults_.object(id + INFO_SUFFIX).has_value();
}

std::vector<BundleInfo> DrovikUpdater::listBundles(bool raw) const {
  std::vector<BundleInfo> bundles;
  if (raw) {
    std::regex pattern;
    try {
      pattern = std::regex("^[0-9A-Za-z]{10}_info$");
    } catch (const std::regex_error&) {
      error("Invalid regex ?????");
      return {};
    }
    const auto all = defaults_.dictionaryRepresentation();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (std::regex_match(it.key(), pattern)) bundles.push_back(getBundleInfo(it.key().substr(0, it.key().find('_'))));
    return bundles;
  }
  const fs::path root = bundlesRoot();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    info("No version available " + root.string());
    return {};
  }
  info("list File : " + root.string());
  // readdir order changes from disk to disk; name order keeps "the first bundle with version X" stable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) bundles.push_back(getBundleInfo(name));
  return bundles;
}

std::optional<BundleInfo> DrovikUpdater::getBundleInfoByVersion(const std::string& version) const {
  for (auto& bundle : listBundles(false))
    if (bundle.getVersion() == version) return bundle;
  return std::nullopt;
}

std::optional<fs::path> DrovikUpdater::getBundleDirectory(const std::string& id) const {
  if (!isValidBundleId(id)) return std::nullopt;
  const fs::path root = bundlesRoot().lexically_normal();
  fs::path folder = (root / id).lexically_normal();
  if (folder.parent_path() != root) return std::nullopt;
  return folder;
}

bool DrovikUpdater::bundleExists(const std::string& id) const {
  bool complete = false;
  if (auto folder = getBundleDirectory(id)) {
    std::error_code ec;
    const fs::path index = *folder / "index.html";
    complete = platform::isDirectory(*folder) && fs::exists(index, ec) && !platform::isDirectory(index);
  }
  // Looked up also for an incomplete folder, so an id without a record is always logged.
  const BundleInfo bundle = getBundleInfo(id);
  return complete && !bundle.isDeleted() && !bundle.isDeleting();
}

void DrovikUpdater::setError(const BundleInfo& bundle) { setBundleStatus(bundle.getId(), BundleStatus::ERROR); }

void DrovikUpdater::setCurrentBundlePath(const std::string& path) {
  defaults_.set(HLV_SERVER_PATH, path);
  defaults_.synchronize();
  info("Current bundle set to: " + (path.empty() ? std::string(BundleInfo::ID_BUILTIN) : path));
}

std::string DrovikUpdater::getCurrentBundleId() const {
  const std::string path = pointer(HLV_SERVER_PATH).value_or("");
  if (path.empty()) return BundleInfo::ID_BUILTIN;
  return path.substr(path.rfind('/') + 1);
}

BundleInfo DrovikUpdater::getCurrentBundle() const { return getBundleInfo(getCurrentBundleId()); }

bool DrovikUpdater::isUsingBuiltin() const { return pointer(HLV_SERVER_PATH).value_or("") == DEFAULT_FOLDER; }

BundleInfo DrovikUpdater::getFallbackBundle() const {
  return getBundleInfo(pointer(FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN));
}

void DrovikUpdater::setFallbackBundle(const std::optional<BundleInfo>& bundle) {
  defaults_.set(FALLBACK_VERSION, bundle ? bundle->getId() : std::string(BundleInfo::ID_BUILTIN));
  defaults_.synchronize();
}

BundleInfo DrovikUpdater::getNextBundle() const { return getBundleInfo(pointer(NEXT_VERSION)); }

bool DrovikUpdater::setNextBundle(const std::optional<std::string>& id) {
  if (!id) {
    defaults_.removeObject(NEXT_VERSION);
    defaults_.synchronize();
    return false;
  }
  const BundleInfo bundle = getBundleInfo(*id);
  if (!bundle.isBuiltin() && !bundleExists(*id)) return false;
  defaults_.set(NEXT_VERSION, *id);
  defaults_.synchronize();
  setBundleStatus(*id, BundleStatus::PENDING);
  sendStats("set_next", bundle.getVersion(), getCurrentBundle().getVersion());
  if (auto notify = notifyListeners()) notify("setNext", {{"bundle", bundle.toJSON()}});
  return true;
}

std::optional<BundleInfo> DrovikUpdater::getPreviewFallbackBundle() {
  const auto id = pointer(PREVIEW_FALLBACK_VERSION);
  if (!id) return std::nullopt;
  BundleInfo bundle = getBundleInfo(*id);
  if (bundle.isBuiltin() || bundleExists(*id)) return bundle;
  defaults_.removeObject(PREVIEW_FALLBACK_VERSION);
  defaults_.synchronize();
  return std::nullopt;
}

bool DrovikUpdater::setPreviewFallbackBundle(const std::optional<std::string>& id) {
  if (!id) {
    defaults_.removeObject(PREVIEW_FALLBACK_VERSION);
    defaults_.synchronize();
    return true;
  }
  if (!getBundleInfo(*id).isBuiltin() && !bundleExists(*id)) return false;
  defaults_.set(PREVIEW_FALLBACK_VERSION, *id);
  defaults_.synchronize();
  return true;
}

bool DrovikUpdater::set(const std::string& id) {
  const BundleInfo bundle = getBundleInfo(id);
  if (bundle.isBuiltin()) {
    reset(false);
    return true;
  }
  const auto folder = getBundleDirectory(id);
  if (!folder) {
    error("Cannot set a bundle whose id is not a bundle folder name");
    debug("Bundle ID: " + text::escapedForLog(id));
    return false;
  }
  if (!bundleExists(id)) {
    setBundleStatus(id, BundleStatus::ERROR);
    sendStats("set_fail", bundle.getVersion(), "");
    return false;
  }
  const BundleInfo previous = getCurrentBundle();
  setCurrentBundlePath(folder->string());
  setBundleStatus(id, BundleStatus::PENDING);
  sendStats("set", bundle.getVersion(), previous.getVersion());
  return true;
}

bool DrovikUpdater::switchToBundle(const BundleInfo& bundle) {
  if (bundle.isBuiltin() || !bundleExists(bundle.getId())) return false;
  setCurrentBundlePath(getBundleDirectory(bundle.getId())->string());
  return true;
}

bool DrovikUpdater::applyBundleForPreview(const BundleInfo& bundle) {
  if (bundle.isErrorStatus()) return false;
  if (bundle.isBuiltin()) {
    setCurrentBundlePath(DEFAULT_FOLDER);
    return true;
  }
  if (!bundleExists(bundle.getId())) return false;
  setCurrentBundlePath(getBundleDirectory(bundle.getId())->string());
  return true;
}

void DrovikUpdater::sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName) {
  if (bundle.isBuiltin()) return;
  sendStats("set", bundle.getVersion(), oldVersionName);
}

BundleStateSnapshot DrovikUpdater::snapshotBundleState() const {
  return BundleStateSnapshot{pointer(HLV_SERVER_PATH).value_or(DEFAULT_FOLDER),
                             pointer(FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN), pointer(NEXT_VERSION)};
}

void DrovikUpdater::restoreBundleState(const BundleStateSnapshot& snapshot) {
  setCurrentBundlePath(text::trimmed(snapshot.currentPath).empty() ? std::string(DEFAULT_FOLDER)
                                                                   : snapshot.currentPath);
  defaults_.set(FALLBACK_VERSION,
                snapshot.fallbackId.empty() ? std::string(BundleInfo::ID_BUILTIN) : snapshot.fallbackId);
  if (snapshot.nextId && !snapshot.nextId->empty())
    defaults_.set(NEXT_VERSION, *snapshot.nextId);
  else
    defaults_.removeObject(NEXT_VERSION);
  defaults_.synchronize();
}

void DrovikUpdater::resetBundleState() {
  setCurrentBundlePath(DEFAULT_FOLDER);
  defaults_.set(FALLBACK_VERSION, BundleInfo::ID_BUILTIN);
  defaults_.synchronize();
  defaults_.removeObject(NEXT_VERSION);
  defaults_.synchronize();
}

void DrovikUpdater::reset(bool isInternal) {
  info(std::string("reset: ") + (isInternal ? "true" : "false"));
  const std::string old = getCurrentBundle().getVersion();
  resetBundleState();
  sendResetStats(old, isInternal);
}

void DrovikUpdater::sendResetStats(const std::string& oldVersionName, bool isInternal) {
  if (isInternal) return;
  sendStats("reset", getCurrentBundle().getVersion(), oldVersionName);
}

void DrovikUpdater::markBundleSuccessful(const BundleInfo& bundle, bool autoDeletePrevious) {
  setBundleStatus(bundle.getId(), BundleStatus::SUCCESS);
  const BundleInfo fallback = getFallbackBundle();
  const auto previewFallback = getPreviewFallbackBundle();
  const bool isPreviewFallback = previewFallback && previewFallback->getId() == fallback.getId();
  info("Fallback bundle is: " + fallback.toString());
  info("Version successfully loaded: " + bundle.toString());
  const BundleInfo next = getNextBundle();
  const bool isLiveNext = next.getId() == fallback.getId() && isLive(next);

  const bool retire = autoDeletePrevious && !fallback.isBuiltin() && fallback.getId() != bundle.getId() &&
                      !isPreviewFallback && !isLiveNext;
  if (!retire) {
    setFallbackBundle(bundle);
    return;
  }
  const std::string fallbackId = fallback.getId();
  if (!saveBundleInfo(fallbackId, fallback.setStatus(plainText(BundleStatus::DELETING)))) {
    error("Failed to persist DELETING for previous bundle; queueing durable retry");
    debug("Bundle ID: " + text::escapedForLog(fallbackId));
    addPendingDeleteId(fallbackId);
  }
  defaults_.synchronize();
  setFallbackBundle(bundle);
  platform::dispatch::globalQueue(platform::dispatch::QoS::Utility).async([weak = weak_from_this(), fallbackId] {
    auto self = weak.lock();
    if (!self) return;
    const bool deleted = self->deleteBundle(fallbackId, true);
    self->info(deleted ? "Deleted previous bundle" : "Previous bundle delete incomplete, will retry");
    self->debug("Bundle ID: " + text::escapedForLog(fallbackId));
  });
}

void DrovikUpdater::verifyCurrentBundle() {
  const std::string id = getCurrentBundleId();
  const BundleInfo bundle = getBundleInfo(id);
  if (!bundle.isBuiltin() && !bundleExists(bundle.getId())) {
    info("Folder at bundle path does not exist. Triggering reset.");
    reset(false);
    return;
  }
  const std::string path = pointer(HLV_SERVER_PATH).value_or("");
  if (!text::trimmed(path).empty() && id != BundleInfo::ID_BUILTIN && !hasBundleInfo(id)) {
    info("Current bundle id is not one of the bundle ids stored by this plugin. Triggering reset.");
    reset(false);
  }
}

}  // namespace updater
