// The bundle store: records, the four pointers, switching and the start-up check. No cache and no
// lock of its own: every operation reads the user defaults and the disk afresh.
#include "updater/store/BundleStore.h"

#include <platform/Dispatch.h>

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

BundleStore::BundleStore(std::shared_ptr<const Settings> settings, std::shared_ptr<const Callbacks> callbacks)
    : settings_(std::move(settings)), callbacks_(std::move(callbacks)) {}

void BundleStore::setStatsSink(StatsSink sink) {
  std::lock_guard lock(hooksMutex_);
  statsSink_ = std::move(sink);
}

void BundleStore::setAfterDeletingMarkHook(std::function<void(const std::string& id)> hook) {
  std::lock_guard lock(hooksMutex_);
  afterDeletingMarkHook_ = std::move(hook);
}

void BundleStore::sendStats(const std::string& action, const std::string& versionName,
                            const std::string& oldVersionName) const {
  StatsSink sink;
  {
    std::lock_guard lock(hooksMutex_);
    sink = statsSink_;
  }
  if (sink) sink(action, versionName, oldVersionName);
}

std::optional<std::string> BundleStore::pointer(const char* key) const { return defaults().string(key); }

BundleInfo BundleStore::getBundleInfo(const std::optional<std::string>& maybeId) const {
  const std::string id = maybeId.value_or(BundleInfo::ID_UNKNOWN);
  if (id == BundleInfo::ID_BUILTIN)
    return BundleInfo(BundleInfo::ID_BUILTIN, settings_->versionBuild(), BundleStatus::SUCCESS, BundleInfo::DOWNLOADED_BUILTIN, "");
  if (id == BundleInfo::ID_UNKNOWN)
    return BundleInfo(BundleInfo::ID_UNKNOWN, "", BundleStatus::ERROR, BundleInfo::DOWNLOADED_BUILTIN, "");
  try {
    return ObjectSavable::loadObject<BundleInfo>(defaults(), id + INFO_SUFFIX);
  } catch (const ObjectSavableError& failure) {
    if (!hasBundleInfo(id)) {
      log().error("Failed to parse bundle info");
    } else {
      bool first;
      {
        std::lock_guard lock(unreadableMutex_);
        first = unreadableReported_.insert(id).second;
      }
      if (first) log().error("Failed to parse bundle info of [" + text::escapedForLog(id) + "]: " + failure.what());
    }
    log().debug("Bundle ID: " + text::escapedForLog(id) + ", Error: " + failure.what());
    return BundleInfo(id, "", BundleStatus::PENDING, BundleInfo::DOWNLOADED_BUILTIN, "");
  }
}

bool BundleStore::saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& bundle) {
  const std::string shownId = text::escapedForLog(id);
  if (!bundle) {
    log().info("Removing info for bundle [" + shownId + "]");
    defaults().removeObject(id + INFO_SUFFIX);
    return true;
  }
  // Records exist only for downloaded bundles, whose ids are folder names; anything else (a reserved
  // id, a page's "../x") would only leave junk keys behind.
  if (bundle->isBuiltin() || bundle->isUnknown() || !isValidBundleId(id)) {
    log().info("Not saving info for bundle [" + shownId + "] " + bundle->toString());
    return false;
  }
  const BundleInfo stored = bundle->setId(id);
  log().info("Storing info for bundle [" + id + "] " + stored.toString());
  try {
    ObjectSavable::saveObject(defaults(), stored, id + INFO_SUFFIX);
  } catch (const ObjectSavableError& failure) {
    log().error("Failed to save bundle info");
    log().debug("Bundle ID: " + id + ", Error: " + failure.what());
    return false;
  }
  return true;
}

void BundleStore::setBundleStatus(const std::string& id, BundleStatus status) {
  if (hasUnreadableBundleInfo(id)) {
    log().error("Not setting status " + caseName(status) + " for bundle [" + text::escapedForLog(id) +
                "]: its stored record cannot be read");
    return;
  }
  log().info("Setting status for bundle [" + text::escapedForLog(id) + "] to " + caseName(status));
  saveBundleInfo(id, getBundleInfo(id).setStatus(plainText(status)));
}

bool BundleStore::hasBundleInfo(const std::string& id) const {
  if (id.empty() || id == BundleInfo::ID_BUILTIN || id == BundleInfo::ID_UNKNOWN) return false;
  return defaults().object(id + INFO_SUFFIX).has_value();
}

bool BundleStore::hasUnreadableBundleInfo(const std::string& id) const {
  if (!hasBundleInfo(id)) return false;
  try {
    ObjectSavable::loadObject<BundleInfo>(defaults(), id + INFO_SUFFIX);
    return false;
  } catch (const ObjectSavableError&) {
    return true;  // data that does not decode, or a value that is no data at all
  }
}

std::vector<BundleInfo> BundleStore::listBundles(bool raw) const {
  std::vector<BundleInfo> bundles;
  if (raw) {
    std::regex pattern;
    try {
      pattern = std::regex("^[0-9A-Za-z]{10}_info$");
    } catch (const std::regex_error&) {
      log().error("Invalid regex ?????");
      return {};
    }
    const auto all = defaults().dictionaryRepresentation();
    for (auto it = all.begin(); it != all.end(); ++it)
      if (std::regex_match(it.key(), pattern)) bundles.push_back(getBundleInfo(it.key().substr(0, it.key().find('_'))));
    return bundles;
  }
  const fs::path root = settings_->bundlesRoot();
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) {
    log().info("No version available " + root.string());
    return {};
  }
  log().info("list File : " + root.string());
  // readdir order changes from disk to disk; name order keeps "the first bundle with version X" stable.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) bundles.push_back(getBundleInfo(name));
  return bundles;
}

std::optional<BundleInfo> BundleStore::getBundleInfoByVersion(const std::string& version) const {
  for (auto& bundle : listBundles(false))
    if (bundle.getVersion() == version) return bundle;
  return std::nullopt;
}

std::optional<fs::path> BundleStore::getBundleDirectory(const std::string& id) const {
  if (!isValidBundleId(id)) return std::nullopt;
  const fs::path root = settings_->bundlesRoot().lexically_normal();
  fs::path folder = (root / id).lexically_normal();
  if (folder.parent_path() != root) return std::nullopt;
  return folder;
}

bool BundleStore::holdsIndex(const fs::path& folder) {
  std::error_code ec;
  const fs::path index = folder / "index.html";
  return platform::isDirectory(folder) && fs::exists(index, ec) && !platform::isDirectory(index);
}

bool BundleStore::bundleExists(const std::string& id) const {
  bool complete = false;
  if (auto folder = getBundleDirectory(id)) complete = holdsIndex(*folder);
  // Looked up also for an incomplete folder, so an id without a record is always logged.
  const BundleInfo bundle = getBundleInfo(id);
  // A bundle still downloading has no verdict on its checksum yet: it is no installable bundle,
  // whatever its folder holds. Every switch, staging and preview asks here.
  return complete && !bundle.isDeleted() && !bundle.isDeleting() && !bundle.isDownloading() &&
         !hasUnreadableBundleInfo(id);
}

void BundleStore::setError(const BundleInfo& bundle) { setBundleStatus(bundle.getId(), BundleStatus::ERROR); }

void BundleStore::setCurrentBundlePath(const std::string& path) {
  defaults().set(HLV_SERVER_PATH, path);
  defaults().synchronize();
  log().info("Current bundle set to: " + (path.empty() ? std::string(BundleInfo::ID_BUILTIN) : path));
}

std::string BundleStore::getCurrentBundleId() const {
  const std::string path = pointer(HLV_SERVER_PATH).value_or("");
  if (path.empty()) return BundleInfo::ID_BUILTIN;
  return path.substr(path.rfind('/') + 1);
}

BundleInfo BundleStore::getCurrentBundle() const { return getBundleInfo(getCurrentBundleId()); }

bool BundleStore::isUsingBuiltin() const { return pointer(HLV_SERVER_PATH).value_or("") == DEFAULT_FOLDER; }

BundleInfo BundleStore::getFallbackBundle() const {
  return getBundleInfo(pointer(FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN));
}

void BundleStore::setFallbackBundle(const std::optional<BundleInfo>& bundle) {
  defaults().set(FALLBACK_VERSION, bundle ? bundle->getId() : std::string(BundleInfo::ID_BUILTIN));
  defaults().synchronize();
}

BundleInfo BundleStore::getNextBundle() const { return getBundleInfo(pointer(NEXT_VERSION)); }

bool BundleStore::setNextBundle(const std::optional<std::string>& id) {
  if (!id) {
    defaults().removeObject(NEXT_VERSION);
    defaults().synchronize();
    return false;
  }
  const BundleInfo bundle = getBundleInfo(*id);
  {
    // In the id's deletion turn, so that a deletion either ended before the check or finds it next.
    const auto claim = deletions_.take(*id);
    if (!bundle.isBuiltin() && !bundleExists(*id)) return false;
    defaults().set(NEXT_VERSION, *id);
    defaults().synchronize();
    setBundleStatus(*id, BundleStatus::PENDING);
  }
  sendStats("set_next", bundle.getVersion(), getCurrentBundle().getVersion());
  callbacks_->notify("setNext", {{"bundle", bundle.toJSON()}});
  return true;
}

std::optional<BundleInfo> BundleStore::getPreviewFallbackBundle() {
  const auto id = pointer(PREVIEW_FALLBACK_VERSION);
  if (!id) return std::nullopt;
  BundleInfo bundle = getBundleInfo(*id);
  if (bundle.isBuiltin() || bundleExists(*id)) return bundle;
  defaults().removeObject(PREVIEW_FALLBACK_VERSION);
  defaults().synchronize();
  return std::nullopt;
}

bool BundleStore::setPreviewFallbackBundle(const std::optional<std::string>& id) {
  if (!id) {
    defaults().removeObject(PREVIEW_FALLBACK_VERSION);
    defaults().synchronize();
    return true;
  }
  if (!getBundleInfo(*id).isBuiltin() && !bundleExists(*id)) return false;
  defaults().set(PREVIEW_FALLBACK_VERSION, *id);
  defaults().synchronize();
  return true;
}

bool BundleStore::set(const std::string& id) {
  const BundleInfo bundle = getBundleInfo(id);
  if (bundle.isBuiltin()) {
    reset(false);
    return true;
  }
  const auto folder = getBundleDirectory(id);
  if (!folder) {
    log().error("Cannot set a bundle whose id is not a bundle folder name");
    log().debug("Bundle ID: " + text::escapedForLog(id));
    return false;
  }
  std::optional<BundleInfo> previous;
  {
    // The check and the switch are one step of the id's deletion turn: a deletion under way ends
    // first (and the bundle no longer exists), one that comes later finds it current and refuses.
    // A stored bundle that cannot be set is marked on the record as it is then; an id without a
    // record gets none, and one still downloading keeps the record its download writes (a refused
    // one leaves none behind), so a record neither loses its deleting mark nor comes back as a
    // record of nothing.
    const auto claim = deletions_.take(id);
    if (!bundleExists(id)) {
      if (hasBundleInfo(id) && !getBundleInfo(id).isDownloading()) setBundleStatus(id, BundleStatus::ERROR);
    } else {
      previous = getCurrentBundle();
      setCurrentBundlePath(folder->string());
      setBundleStatus(id, BundleStatus::PENDING);
      noteShown(id);
    }
  }
  if (!previous) {
    sendStats("set_fail", bundle.getVersion(), "");
    return false;
  }
  sendStats("set", bundle.getVersion(), previous->getVersion());
  return true;
}

bool BundleStore::switchToBundle(const BundleInfo& bundle) {
  if (bundle.isBuiltin()) return false;
  const auto claim = deletions_.take(bundle.getId());
  if (!bundleExists(bundle.getId())) return false;
  setCurrentBundlePath(getBundleDirectory(bundle.getId())->string());
  noteShown(bundle.getId());
  return true;
}

bool BundleStore::applyBundleForPreview(const BundleInfo& bundle) {
  if (bundle.isErrorStatus()) return false;
  if (bundle.isBuiltin()) {
    setCurrentBundlePath(DEFAULT_FOLDER);
    return true;
  }
  const auto claim = deletions_.take(bundle.getId());
  if (!bundleExists(bundle.getId())) return false;
  setCurrentBundlePath(getBundleDirectory(bundle.getId())->string());
  noteShown(bundle.getId());
  return true;
}

void BundleStore::sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName) {
  if (bundle.isBuiltin()) return;
  sendStats("set", bundle.getVersion(), oldVersionName);
}

BundleStateSnapshot BundleStore::snapshotBundleState() const {
  return BundleStateSnapshot{pointer(HLV_SERVER_PATH).value_or(DEFAULT_FOLDER),
                             pointer(FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN), pointer(NEXT_VERSION)};
}

void BundleStore::restoreBundleState(const BundleStateSnapshot& snapshot) {
  setCurrentBundlePath(text::trimmed(snapshot.currentPath).empty() ? std::string(DEFAULT_FOLDER)
                                                                   : snapshot.currentPath);
  defaults().set(FALLBACK_VERSION,
                snapshot.fallbackId.empty() ? std::string(BundleInfo::ID_BUILTIN) : snapshot.fallbackId);
  if (snapshot.nextId && !snapshot.nextId->empty())
    defaults().set(NEXT_VERSION, *snapshot.nextId);
  else
    defaults().removeObject(NEXT_VERSION);
  defaults().synchronize();
}

void BundleStore::resetBundleState() {
  setCurrentBundlePath(DEFAULT_FOLDER);
  defaults().set(FALLBACK_VERSION, BundleInfo::ID_BUILTIN);
  defaults().synchronize();
  defaults().removeObject(NEXT_VERSION);
  defaults().synchronize();
}

void BundleStore::reset(bool isInternal) {
  log().info(std::string("reset: ") + (isInternal ? "true" : "false"));
  const std::string old = getCurrentBundle().getVersion();
  resetBundleState();
  sendResetStats(old, isInternal);
}

void BundleStore::sendResetStats(const std::string& oldVersionName, bool isInternal) {
  if (isInternal) return;
  sendStats("reset", getCurrentBundle().getVersion(), oldVersionName);
}

void BundleStore::markBundleSuccessful(const BundleInfo& bundle, bool autoDeletePrevious) {
  setBundleStatus(bundle.getId(), BundleStatus::SUCCESS);
  const BundleInfo fallback = getFallbackBundle();
  const auto previewFallback = getPreviewFallbackBundle();
  const bool isPreviewFallback = previewFallback && previewFallback->getId() == fallback.getId();
  log().info("Fallback bundle is: " + fallback.toString());
  log().info("Version successfully loaded: " + bundle.toString());
  const BundleInfo next = getNextBundle();
  const bool isLiveNext = next.getId() == fallback.getId() && isLive(next);

  const bool retire = autoDeletePrevious && !fallback.isBuiltin() && fallback.getId() != bundle.getId() &&
                      !isPreviewFallback && !isLiveNext;
  if (!retire) {
    setFallbackBundle(bundle);
    return;
  }
  const std::string fallbackId = fallback.getId();
  {
    // Marked in its deletion turn, so a set of it either came first (and it stays, current) or
    // finds it marked and refuses.
    const auto claim = deletions_.take(fallbackId);
    if (fallbackId == getCurrentBundleId()) {
      setFallbackBundle(bundle);
      return;
    }
    if (!saveBundleInfo(fallbackId, getBundleInfo(fallbackId).setStatus(plainText(BundleStatus::DELETING)))) {
      log().error("Failed to persist DELETING for previous bundle; queueing durable retry");
      log().debug("Bundle ID: " + text::escapedForLog(fallbackId));
      addPendingDeleteId(fallbackId);
    }
    defaults().synchronize();
  }
  setFallbackBundle(bundle);
  platform::dispatch::globalQueue(platform::dispatch::QoS::Utility).async([weak = weak_from_this(), fallbackId] {
    auto self = weak.lock();
    if (!self) return;
    const bool deleted = self->deleteBundle(fallbackId, true);
    self->log().info(deleted ? "Deleted previous bundle" : "Previous bundle delete incomplete, will retry");
    self->log().debug("Bundle ID: " + text::escapedForLog(fallbackId));
  });
}

void BundleStore::verifyCurrentBundle() {
  const std::string id = getCurrentBundleId();
  // Its placeholder would read as a pending bundle of version "builtin": the launch would run an
  // unknown folder and confirm it as the fallback.
  if (hasUnreadableBundleInfo(id)) {
    // An error, so that the terminal says why the update the user had is gone.
    log().error("Current bundle " + text::escapedForLog(id) +
                " has a stored record that cannot be read: it is treated as no record. Triggering reset.");
    reset(false);
    return;
  }
  const BundleInfo bundle = getBundleInfo(id);
  // Only a bundle the store installed (pending until the page confirms it, then success) runs: one
  // refused or failed ("error") or never finished ("downloading") falls back like a missing folder.
  const std::string status = bundle.getStatus();
  if (!bundle.isBuiltin() && status != plainText(BundleStatus::PENDING) && status != plainText(BundleStatus::SUCCESS)) {
    log().warn("Current bundle " + id + " has status " + status +
               ": only an installed bundle that passed its checks runs. Triggering reset.");
    reset(false);
    return;
  }
  if (!bundle.isBuiltin() && !bundleExists(bundle.getId())) {
    log().info("Folder at bundle path does not exist. Triggering reset.");
    reset(false);
    return;
  }
  const std::string path = pointer(HLV_SERVER_PATH).value_or("");
  if (!text::trimmed(path).empty() && id != BundleInfo::ID_BUILTIN && !hasBundleInfo(id)) {
    log().info("Current bundle id is not one of the bundle ids stored by this plugin. Triggering reset.");
    reset(false);
  }
}

}  // namespace updater
