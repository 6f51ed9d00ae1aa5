// The bundle store: records, the four pointers, switching and the start-up check. No cache and no
// lock of its own: every operation reads the user defaults and the disk afresh.
#include "updater/store/BundleStore.h"

#include <platform/Dispatch.h>

#include "updater/records/BundleId.h"
#include "updater/records/ObjectSavable.h"
#include "updater/records/Text.h"

#include <algorithm>
#include <future>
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
  BundleInfo stored = bundle->setId(id);
  log().info("Storing info for bundle [" + id + "] " + stored.toString());
  std::optional<std::string> failure;
  {
    // Read and written in one step, so that two new records never take one place in the order.
    std::lock_guard lock(recordsMutex_);
    stored = withKeptFields(id, stored);
    try {
      ObjectSavable::saveObject(defaults(), stored, id + INFO_SUFFIX);
    } catch (const ObjectSavableError& error) {
      failure = error.what();
    }
  }
  if (failure) {
    log().error("Failed to save bundle info");
    log().debug("Bundle ID: " + id + ", Error: " + *failure);
    return false;
  }
  return true;
}

BundleInfo BundleStore::withKeptFields(const std::string& id, const BundleInfo& bundle) const {
  if (bundle.installSequence() > 0 && bundle.verifiedKey()) return bundle;
  const auto key = id + INFO_SUFFIX;
  if (defaults().object(key)) {
    try {
      // A copy made without them (a record built afresh for the id) keeps the stored place and
      // verifying key, and a record stored before either was kept stays without it.
      const BundleInfo stored = ObjectSavable::loadObject<BundleInfo>(defaults(), key);
      return bundle.setInstallSequence(bundle.installSequence() > 0 ? bundle.installSequence() : stored.installSequence())
          .setVerifiedKey(bundle.verifiedKey() ? bundle.verifiedKey() : stored.verifiedKey());
    } catch (const ObjectSavableError&) {
      // What is stored is no record: the new one is a record of its own.
    }
  }
  // A new record: no key has verified it unless it says so.
  const BundleInfo fresh = bundle.verifiedKey() ? bundle : bundle.setVerifiedKey(std::string());
  if (fresh.installSequence() > 0) return fresh;
  std::uint64_t highest = 0;
  const auto all = defaults().dictionaryRepresentation();
  for (auto it = all.begin(); it != all.end(); ++it) {
    const std::string& name = it.key();
    const std::string_view suffix = INFO_SUFFIX;
    if (!name.ends_with(suffix) || !isValidBundleId(std::string_view(name).substr(0, name.size() - suffix.size())))
      continue;
    try {
      highest = std::max(highest, ObjectSavable::loadObject<BundleInfo>(defaults(), name).installSequence());
    } catch (const ObjectSavableError&) {
    }
  }
  return fresh.setInstallSequence(highest + 1);
}

BundleStore::Outcome BundleStore::setBundleStatus(const std::string& id, BundleStatus status) {
  if (hasUnreadableBundleInfo(id)) {
    log().error("Not setting status " + caseName(status) + " for bundle [" + text::escapedForLog(id) +
                "]: its stored record cannot be read");
    return {};
  }
  log().info("Setting status for bundle [" + text::escapedForLog(id) + "] to " + caseName(status));
  const auto change = recordChange(getBundleInfo(id).setStatus(plainText(status)));
  if (!change) return {};
  return commit({*change});
}

std::optional<platform::UserDefaults::Change> BundleStore::recordChange(const BundleInfo& bundle) const {
  const std::string id = bundle.getId();
  if (bundle.isBuiltin() || bundle.isUnknown() || !isValidBundleId(id)) {
    log().info("Not saving info for bundle [" + text::escapedForLog(id) + "] " + bundle.toString());
    return std::nullopt;
  }
  BundleInfo stored = bundle;
  {
    // A record built afresh keeps its place in the order of installs and its verifying key.
    std::lock_guard lock(recordsMutex_);
    stored = withKeptFields(id, bundle);
  }
  log().info("Storing info for bundle [" + id + "] " + stored.toString());
  try {
    return Change{id + INFO_SUFFIX, ObjectSavable::encoded(stored)};
  } catch (const ObjectSavableError& failure) {
    log().error("Failed to save bundle info");
    log().debug("Bundle ID: " + id + ", Error: " + failure.what());
    return std::nullopt;
  }
}

BundleStore::Outcome BundleStore::commit(std::vector<Change> changes) const {
  auto written = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = written->get_future();
  defaults().apply(std::move(changes),
                   [written](const std::optional<std::string>& failure) { written->set_value(failure); });
  const auto failure = result.get();
  if (!failure) return {true, std::nullopt};
  log().error("The bundle records could not be written: " + *failure);
  return {false, failure};
}

std::optional<std::string> BundleStore::awaitWritten() const {
  auto written = std::make_shared<std::promise<std::optional<std::string>>>();
  auto result = written->get_future();
  defaults().whenWritten([written](const std::optional<std::string>& failure) { written->set_value(failure); });
  return result.get();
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
  return isInstalled(id) && !whyNotVerified(getBundleInfo(id));
}

std::optional<std::string> BundleStore::whyNotVerified(const BundleInfo& bundle) const {
  if (bundle.isBuiltin() || settings_->publicKey().empty()) return std::nullopt;
  const std::string configured = settings_->publicKeyFingerprint();
  const auto& verifiedBy = bundle.verifiedKey();
  if (verifiedBy && !verifiedBy->empty() && *verifiedBy == configured) return std::nullopt;
  const std::string rule = "with \"publicKey\" set, only a bundle that key verified runs, and ";
  if (configured.empty()) return rule + "\"publicKey\" in halvio.config.json is not an RSA public key, so it verified none";
  if (!verifiedBy) return rule + "its record is from before records said which key verified a bundle";
  if (verifiedBy->empty()) return rule + "no key verified this one: it was installed while no public key was configured";
  return rule + "this one was verified by another public key, not the one configured now (SHA-256 fingerprint " +
         configured + ")";
}

bool BundleStore::refusedUnverified(const std::string& id, const char* refused) const {
  const BundleInfo bundle = getBundleInfo(id);
  const auto why = whyNotVerified(bundle);
  if (!why) return false;
  log().error("Bundle " + text::escapedForLog(id) + " (version " + text::escapedForLog(bundle.getVersion()) + ") is not " +
              refused + ": " + *why);
  return true;
}

void BundleStore::noteVerifiedByConfiguredKey(const std::string& id) {
  const std::string configured = settings_->publicKeyFingerprint();
  if (settings_->publicKey().empty() || configured.empty() || !hasBundleInfo(id) || hasUnreadableBundleInfo(id)) return;
  const BundleInfo bundle = getBundleInfo(id);
  if (bundle.verifiedKey() == configured) return;
  log().info("Bundle " + text::escapedForLog(id) + " holds what the configured public key signed; it counts as verified by it");
  saveBundleInfo(id, bundle.setVerifiedKey(configured));
}

void BundleStore::judgeRecordsFromBeforeVerification() {
  const bool keyed = !settings_->publicKey().empty();
  const std::string configured = settings_->publicKeyFingerprint();
  if (keyed && configured.empty()) return;
  std::size_t judged = 0;
  for (const auto& bundle : listBundles(true)) {
    const std::string id = bundle.getId();
    if (bundle.verifiedKey() || hasUnreadableBundleInfo(id)) continue;
    if (saveBundleInfo(id, bundle.setVerifiedKey(configured))) ++judged;
  }
  if (judged == 0) return;
  log().info(std::to_string(judged) + " bundle record(s) stored before records said which key verified a bundle " +
             (keyed ? "count as verified by the public key configured now (SHA-256 fingerprint " + configured + ")"
                    : std::string("count as verified by no key: no public key is configured")));
}

bool BundleStore::isInstalled(const std::string& id) const {
  bool complete = false;
  if (auto folder = getBundleDirectory(id)) complete = holdsIndex(*folder);
  // Looked up also for an incomplete folder, so an id without a record is always logged.
  const BundleInfo bundle = getBundleInfo(id);
  // A bundle still downloading has no verdict on its checksum yet: it is no installable bundle,
  // whatever its folder holds. Every switch, staging and preview asks here.
  return complete && !bundle.isDeleted() && !bundle.isDeleting() && !bundle.isDownloading() &&
         !hasUnreadableBundleInfo(id);
}

BundleStore::Outcome BundleStore::setError(const BundleInfo& bundle) {
  return setBundleStatus(bundle.getId(), BundleStatus::ERROR);
}

BundleStore::Outcome BundleStore::setCurrentBundlePath(const std::string& path) {
  const Outcome outcome = commit({{HLV_SERVER_PATH, path}});
  if (outcome) logCurrent(path);
  return outcome;
}

void BundleStore::logCurrent(const std::string& path) const {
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

BundleStore::Outcome BundleStore::setFallbackBundle(const std::optional<BundleInfo>& bundle) {
  return commit({{FALLBACK_VERSION, bundle ? bundle->getId() : std::string(BundleInfo::ID_BUILTIN)}});
}

BundleInfo BundleStore::getNextBundle() const { return getBundleInfo(pointer(NEXT_VERSION)); }

BundleStore::Outcome BundleStore::setNextBundle(const std::optional<std::string>& id) {
  if (!id) {
    const Outcome outcome = commit({{NEXT_VERSION, nullptr}});
    return {false, outcome.notWritten};
  }
  const BundleInfo bundle = getBundleInfo(*id);
  {
    // In the id's deletion turn, so that a deletion either ended before the check or finds it next.
    const auto claim = deletions_.take(*id);
    if (!bundle.isBuiltin() && (!isInstalled(*id) || refusedUnverified(*id, "staged as the next bundle"))) return {};
    std::vector<Change> changes{{NEXT_VERSION, *id}};
    if (!bundle.isBuiltin()) {
      log().info("Setting status for bundle [" + text::escapedForLog(*id) + "] to " + caseName(BundleStatus::PENDING));
      if (auto record = recordChange(bundle.setStatus(plainText(BundleStatus::PENDING)))) changes.push_back(*record);
    }
    const Outcome outcome = commit(std::move(changes));
    if (!outcome) return outcome;
  }
  sendStats("set_next", bundle.getVersion(), getCurrentBundle().getVersion());
  callbacks_->notify("setNext", {{"bundle", bundle.toJSON()}});
  return {true, std::nullopt};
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

BundleStore::Outcome BundleStore::setPreviewFallbackBundle(const std::optional<std::string>& id) {
  if (!id) return commit({{PREVIEW_FALLBACK_VERSION, nullptr}});
  if (!getBundleInfo(*id).isBuiltin() &&
      (!isInstalled(*id) || refusedUnverified(*id, "kept to return to after the preview")))
    return {};
  return commit({{PREVIEW_FALLBACK_VERSION, *id}});
}

std::vector<BundleStore::Change> BundleStore::currentChanges(const BundleInfo& bundle, const std::string& path,
                                                             bool asSet) const {
  std::vector<Change> changes{{HLV_SERVER_PATH, path}};
  if (bundle.isBuiltin()) return changes;
  // A bundle made current loses its mark of an automatic download nothing showed.
  BundleInfo record = bundle.setUnshownAutoDownload(false);
  if (asSet) {
    log().info("Setting status for bundle [" + text::escapedForLog(bundle.getId()) + "] to " +
               caseName(BundleStatus::PENDING));
    record = record.setStatus(plainText(BundleStatus::PENDING));
  } else if (!bundle.isUnshownAutoDownload()) {
    return changes;
  }
  if (auto change = recordChange(record)) changes.push_back(*change);
  return changes;
}

BundleStore::Outcome BundleStore::set(const std::string& id) {
  const BundleInfo bundle = getBundleInfo(id);
  if (bundle.isBuiltin()) return reset(false);
  const auto folder = getBundleDirectory(id);
  if (!folder) {
    log().error("Cannot set a bundle whose id is not a bundle folder name");
    log().debug("Bundle ID: " + text::escapedForLog(id));
    return {};
  }
  if (isInstalled(id) && refusedUnverified(id, "made current")) {
    // Nothing is wrong with the bundle itself: its record stays as it is, for a start with its key.
    sendStats("set_fail", bundle.getVersion(), "");
    return {};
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
      const BundleInfo before = getCurrentBundle();
      const Outcome outcome = commit(currentChanges(getBundleInfo(id), folder->string(), true));
      if (!outcome) return outcome;
      logCurrent(folder->string());
      previous = before;
    }
  }
  if (!previous) {
    sendStats("set_fail", bundle.getVersion(), "");
    return {};
  }
  sendStats("set", bundle.getVersion(), previous->getVersion());
  return {true, std::nullopt};
}

BundleStore::Outcome BundleStore::switchToBundle(const BundleInfo& bundle) {
  if (bundle.isBuiltin()) return {};
  const auto claim = deletions_.take(bundle.getId());
  if (!isInstalled(bundle.getId()) || refusedUnverified(bundle.getId(), "made current")) return {};
  const std::string path = getBundleDirectory(bundle.getId())->string();
  const Outcome outcome = commit(currentChanges(getBundleInfo(bundle.getId()), path, false));
  if (outcome) logCurrent(path);
  return outcome;
}

BundleStore::Outcome BundleStore::applyBundleForPreview(const BundleInfo& bundle) {
  if (bundle.isErrorStatus()) return {};
  if (bundle.isBuiltin()) return setCurrentBundlePath(DEFAULT_FOLDER);
  const auto claim = deletions_.take(bundle.getId());
  if (!isInstalled(bundle.getId()) || refusedUnverified(bundle.getId(), "made current for the preview")) return {};
  const std::string path = getBundleDirectory(bundle.getId())->string();
  const Outcome outcome = commit(currentChanges(getBundleInfo(bundle.getId()), path, false));
  if (outcome) logCurrent(path);
  return outcome;
}

BundleStore::Outcome BundleStore::resetTo(const std::string& id, std::vector<Change> alongside) {
  const BundleInfo bundle = getBundleInfo(id);
  std::optional<platform::dispatch::KeyedTurns::Turn> claim;
  std::string path = DEFAULT_FOLDER;
  if (!bundle.isBuiltin()) {
    claim.emplace(deletions_, id);
    if (!isInstalled(id) || refusedUnverified(id, "made current")) return {};
    path = getBundleDirectory(id)->string();
  }
  std::vector<Change> changes = currentChanges(bundle, path, true);
  changes.push_back({FALLBACK_VERSION, std::string(BundleInfo::ID_BUILTIN)});
  changes.push_back({NEXT_VERSION, nullptr});
  for (auto& change : alongside) changes.push_back(std::move(change));
  const Outcome outcome = commit(std::move(changes));
  if (outcome) logCurrent(path);
  return outcome;
}

void BundleStore::sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName) {
  if (bundle.isBuiltin()) return;
  sendStats("set", bundle.getVersion(), oldVersionName);
}

BundleStateSnapshot BundleStore::snapshotBundleState() const {
  return BundleStateSnapshot{pointer(HLV_SERVER_PATH).value_or(DEFAULT_FOLDER),
                             pointer(FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN), pointer(NEXT_VERSION)};
}

BundleStore::Outcome BundleStore::restoreBundleState(const BundleStateSnapshot& snapshot) {
  const std::string path =
      text::trimmed(snapshot.currentPath).empty() ? std::string(DEFAULT_FOLDER) : snapshot.currentPath;
  const Outcome outcome = commit(
      {{HLV_SERVER_PATH, path},
       {FALLBACK_VERSION, snapshot.fallbackId.empty() ? std::string(BundleInfo::ID_BUILTIN) : snapshot.fallbackId},
       {NEXT_VERSION, snapshot.nextId && !snapshot.nextId->empty() ? platform::UserDefaults::Value(*snapshot.nextId)
                                                                   : platform::UserDefaults::Value()}});
  if (outcome) logCurrent(path);
  return outcome;
}

BundleStore::Outcome BundleStore::resetBundleState() { return resetTo(BundleInfo::ID_BUILTIN); }

BundleStore::Outcome BundleStore::reset(bool isInternal) {
  log().info(std::string("reset: ") + (isInternal ? "true" : "false"));
  const std::string old = getCurrentBundle().getVersion();
  const Outcome outcome = resetBundleState();
  if (outcome) sendResetStats(old, isInternal);
  return outcome;
}

void BundleStore::sendResetStats(const std::string& oldVersionName, bool isInternal) {
  if (isInternal) return;
  sendStats("reset", getCurrentBundle().getVersion(), oldVersionName);
}

BundleStore::Outcome BundleStore::markBundleSuccessful(const BundleInfo& bundle, bool autoDeletePrevious) {
  const BundleInfo fallback = getFallbackBundle();
  const auto previewFallback = getPreviewFallbackBundle();
  const bool isPreviewFallback = previewFallback && previewFallback->getId() == fallback.getId();
  log().info("Fallback bundle is: " + fallback.toString());
  log().info("Version successfully loaded: " + bundle.toString());
  const BundleInfo next = getNextBundle();
  const bool isLiveNext = next.getId() == fallback.getId() && isLive(next);

  // Its success, it as the fallback and the mark of the previous fallback that retires it: one
  // write, so a kill leaves either the launch before or the one after.
  std::vector<Change> changes;
  if (hasUnreadableBundleInfo(bundle.getId())) {
    log().error("Not setting status " + caseName(BundleStatus::SUCCESS) + " for bundle [" +
                text::escapedForLog(bundle.getId()) + "]: its stored record cannot be read");
  } else if (!bundle.isBuiltin()) {
    log().info("Setting status for bundle [" + text::escapedForLog(bundle.getId()) + "] to " +
               caseName(BundleStatus::SUCCESS));
    if (auto record = recordChange(getBundleInfo(bundle.getId()).setStatus(plainText(BundleStatus::SUCCESS))))
      changes.push_back(*record);
  }
  changes.push_back({FALLBACK_VERSION, bundle.isBuiltin() ? std::string(BundleInfo::ID_BUILTIN) : bundle.getId()});
  const bool retire = autoDeletePrevious && !fallback.isBuiltin() && fallback.getId() != bundle.getId() &&
                      !isPreviewFallback && !isLiveNext;
  if (!retire) return commit(std::move(changes));

  const std::string fallbackId = fallback.getId();
  {
    // Marked in its deletion turn, so a set of it either came first (and it stays, current) or
    // finds it marked and refuses.
    const auto claim = deletions_.take(fallbackId);
    if (fallbackId == getCurrentBundleId()) return commit(std::move(changes));
    const auto mark = recordChange(getBundleInfo(fallbackId).setStatus(plainText(BundleStatus::DELETING)));
    if (mark) changes.push_back(*mark);
    const Outcome outcome = commit(std::move(changes));
    if (!outcome) return outcome;
    if (!mark) {
      log().error("Failed to persist DELETING for previous bundle; queueing durable retry");
      log().debug("Bundle ID: " + text::escapedForLog(fallbackId));
      addPendingDeleteId(fallbackId);
    }
  }
  platform::dispatch::globalQueue(platform::dispatch::QoS::Utility).async([weak = weak_from_this(), fallbackId] {
    auto self = weak.lock();
    if (!self) return;
    const bool deleted = self->deleteBundle(fallbackId, true);
    self->log().info(deleted ? "Deleted previous bundle" : "Previous bundle delete incomplete, will retry");
    self->log().debug("Bundle ID: " + text::escapedForLog(fallbackId));
  });
  return {true, std::nullopt};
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
  if (!bundle.isBuiltin() && !isInstalled(bundle.getId())) {
    log().info("Folder at bundle path does not exist. Triggering reset.");
    reset(false);
    return;
  }
  const std::string path = pointer(HLV_SERVER_PATH).value_or("");
  if (!text::trimmed(path).empty() && id != BundleInfo::ID_BUILTIN && !hasBundleInfo(id)) {
    log().info("Current bundle id is not one of the bundle ids stored by this plugin. Triggering reset.");
    reset(false);
    return;
  }
  // Code the configured key did not verify never runs, also when it ran before the key was set.
  if (!bundle.isBuiltin() && refusedUnverified(id, "launched")) {
    log().info("Triggering reset.");
    reset(false);
  }
}

}  // namespace updater
