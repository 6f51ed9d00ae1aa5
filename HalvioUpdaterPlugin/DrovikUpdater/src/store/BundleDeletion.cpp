// Bundle deletion that survives a termination half way, the pending-deletion registry, and the
// start-up passes that remove what nothing refers to any more.
#include "updater/store/BundleStore.h"

#include "updater/records/Text.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <thread>

namespace fs = std::filesystem;

namespace updater {
namespace {

// Guards that protect a pointed-to bundle ask this first, so a next or preview bundle that has
// failed or is already being deleted does not block its own removal.
bool isLive(const BundleInfo& bundle) { return !bundle.isErrorStatus() && !bundle.isDeleted() && !bundle.isDeleting(); }

// Anything at the path, a dangling symbolic link included.
bool itemExists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool isHidden(const fs::path& path) { return path.filename().string().starts_with("."); }

// The visible children of a folder, one level deep.
std::vector<fs::directory_entry> visibleChildren(const fs::path& folder, std::error_code& ec) {
  // On a failure the loop ends with ec set and the children found so far, so a caller must check
  // ec before trusting the list to be complete.
  std::vector<fs::directory_entry> children;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec))
    if (!isHidden(it->path())) children.push_back(*it);
  return children;
}

// Splits the comma-separated registry. For "a,b" the first round takes "a" and moves start to 2,
// the second finds no comma, takes "b" and moves start to 4, past the size of 3, which ends the
// loop. Empty pieces are skipped and duplicates merge in the set.
std::set<std::string> parseRegistry(const std::optional<std::string>& text) {
  std::set<std::string> ids;
  if (!text) return ids;
  std::size_t start = 0;
  while (start <= text->size()) {
    std::size_t comma = text->find(',', start);
    if (comma == std::string::npos) comma = text->size();
    if (comma > start) ids.insert(text->substr(start, comma - start));
    start = comma + 1;
  }
  return ids;
}

}  // namespace

// The empty Outcome means refused or incomplete without a write error, which lets callers tell it
// from a failed commit, whose Outcome carries the failure.
BundleStore::Outcome BundleStore::refuseDelete(const std::string& message, LogLevel level, const std::string& id) const {
  log().log(level, message);
  log().debug("Bundle ID: " + text::escapedForLog(id));
  return {};
}

// Works in a fixed order: refuse what is in use, write the DELETING mark, remove the folder, then
// remove the record or mark it DELETED. A stop after the mark leaves a record that
// drainPendingDeletes picks up again. The result is true only when the folder is gone and the last
// record change was written.
BundleStore::Outcome BundleStore::deleteBundle(const std::string& id, bool removeInfo) {
  // No lock is held from here on: the hook, the statistics and the logger may call back into the
  // store, another bundle's deletion included.
  const auto claim = deletions_.take(id);
  // Read after the claim is taken, so it shows what an earlier deletion of the same id left
  // behind.
  const BundleInfo bundle = getBundleInfo(id);

  if (bundle.isBuiltin() || id == getCurrentBundleId())
    return refuseDelete("Cannot delete current or builtin bundle", LogLevel::info, id);
  // No folder can belong to such an id, so retrying is pointless: it is taken off the registry, or
  // every drain would come back to it.
  const auto folder = getBundleDirectory(id);
  if (!folder) {
    refuseDelete("Cannot delete a bundle whose id is not a bundle folder name", LogLevel::error, id);
    removePendingDeleteId(id);
    return {};
  }
  if (auto previewFallback = getPreviewFallbackBundle();
      previewFallback && isLive(*previewFallback) && previewFallback->getId() == id)
    return refuseDelete("Cannot delete the preview fallback bundle", LogLevel::info, id);
  if (const BundleInfo next = getNextBundle(); isLive(next) && next.getId() == id)
    return refuseDelete("Cannot delete the next bundle", LogLevel::info, id);
  // Both must be missing to count as unknown. A record without a folder, or a folder without a
  // record, still has something to remove and goes on.
  if (!hasBundleInfo(id) && !itemExists(*folder)) {
    refuseDelete("Cannot delete unknown bundle", LogLevel::error, id);
    removePendingDeleteId(id);
    return {};
  }

  // A bundle already marked is a deletion being resumed; its mark is on record and is not written
  // again.
  if (!bundle.isDeleting()) {
    const auto mark = recordChange(bundle.setStatus(plainText(BundleStatus::DELETING)));
    if (!mark) return refuseDelete("Failed to persist DELETING marker, aborting disk delete", LogLevel::error, id);
    // On the disk before the disk is touched, or nothing is.
    if (Outcome marked = commit({*mark}); !marked) {
      refuseDelete("Failed to persist DELETING marker, aborting disk delete", LogLevel::error, id);
      return marked;
    }
  }
  // Copied under the mutex and called outside it, so a hook may replace itself without blocking on
  // hooksMutex_.
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(hooksMutex_);
    hook = afterDeletingMarkHook_;
  }
  if (hook) hook(id);

  if (itemExists(*folder)) {
    // Removal can fail half way. The record then keeps its DELETING mark, so the partly emptied
    // folder is not taken for an installed bundle and the next drain tries again.
    std::error_code ec;
    fs::remove_all(*folder, ec);
    if (ec) {
      log().error("Bundle folder not removed, will retry later");
      log().debug("Path: " + folder->string() + ", Error: " + ec.message());
      return {};
    }
  }
  // Checked again even when remove_all reported no error, because the record must not go while
  // something remains at the path.
  if (itemExists(*folder))
    return refuseDelete("Bundle folder still present after delete, will retry later", LogLevel::error, id);

  // Stays empty if no DELETED record could be built, which counts as not finished below. A null
  // value in a change removes the key.
  std::optional<Change> finish;
  if (removeInfo) {
    log().info("Removing info for bundle [" + text::escapedForLog(id) + "]");
    finish = Change{id + INFO_SUFFIX, nullptr};
  } else {
    finish = recordChange(bundle.setStatus(plainText(BundleStatus::DELETED)));
  }
  // Should the record not be written, it says "deleting" on the disk, and the next start's drain
  // finishes it.
  Outcome finished = finish ? commit({*finish}) : Outcome{};
  if (!finished) {
    refuseDelete("Failed to finalize delete registry update, will retry later", LogLevel::error, id);
    return finished;
  }

  // Last on purpose: until the final record is written, the registry entry must stay so that the
  // deletion is retried.
  removePendingDeleteId(id);
  log().info("Bundle deleted and confirmed gone");
  log().debug("Version: " + bundle.getVersion());
  sendStats("delete", bundle.getVersion(), "");
  // Only a kept DELETED record adds to the number that boundFailedRecords limits.
  if (!removeInfo) boundFailedRecords();
  return finished;
}

std::set<std::string> BundleStore::readPendingDeleteIds() const {
  std::lock_guard lock(pendingDeleteLock_);
  return parseRegistry(defaults().string(PENDING_DELETE_IDS));
}

// Takes no lock itself: callers hold pendingDeleteLock_ across their read and this write, so two
// changes cannot overwrite each other. An empty set removes the key instead of storing empty text.
void BundleStore::writePendingDeleteIds(const std::set<std::string>& ids) {
  if (ids.empty()) {
    defaults().removeObject(PENDING_DELETE_IDS);
  } else {
    std::string joined;
    for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;  // std::set is sorted ascending
    defaults().set(PENDING_DELETE_IDS, joined);
  }
  defaults().synchronize();
}

void BundleStore::addPendingDeleteId(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(pendingDeleteLock_);
  // Parsed directly and not through readPendingDeleteIds, which takes the lock already held here.
  auto ids = parseRegistry(defaults().string(PENDING_DELETE_IDS));
  if (ids.insert(id).second) writePendingDeleteIds(ids);
}

void BundleStore::removePendingDeleteId(const std::string& id) {
  if (id.empty()) return;
  std::lock_guard lock(pendingDeleteLock_);
  auto ids = parseRegistry(defaults().string(PENDING_DELETE_IDS));
  // Nothing is written when the id was not registered, so deleteBundle can call this for any id at
  // little cost.
  if (ids.erase(id) > 0) writePendingDeleteIds(ids);
}

// Gathers ids from two places: records marked DELETING, and the registry, which
// markBundleSuccessful uses when it could not build that mark. The set makes an id found in both
// run once.
void BundleStore::drainPendingDeletes(std::stop_token stop) {
  std::set<std::string> ids;
  for (const auto& bundle : listBundles(true))
    if (bundle.isDeleting() && !bundle.getId().empty()) ids.insert(bundle.getId());
  for (const auto& id : readPendingDeleteIds()) ids.insert(id);

  for (const auto& id : ids) {
    // Asked between bundles only; a deletion that has begun runs to its end.
    if (stop.stop_requested()) {
      log().warn("drainPendingDeletes was cancelled");
      return;
    }
    log().info("Resuming pending delete for bundle: " + text::escapedForLog(id));
    // The result can be ignored, since an incomplete deletion keeps its mark or its registry entry
    // for the next drain.
    deleteBundle(id, true);
    std::this_thread::sleep_for(std::chrono::duration<double>(deletePaceSeconds));
  }
}

// Removes records, not folders. bundleIdsToKeep spares the folder of a DOWNLOADING record, so this
// has to run before that set is built if the leftover folder is to go in the same clean-up.
void BundleStore::dropUnfinishedDownloads(std::stop_token stop) {
  const std::set<std::string> pointed = {getCurrentBundleId(), getNextBundle().getId(), getFallbackBundle().getId()};
  for (const auto& bundle : listBundles(true)) {
    if (stop.stop_requested()) {
      log().warn("dropUnfinishedDownloads was cancelled");
      return;
    }
    const std::string& id = bundle.getId();
    if (bundle.getStatus() != plainText(BundleStatus::DOWNLOADING) || id.empty() || pointed.contains(id)) continue;
    log().info("Dropping the record of an unfinished download: " + text::escapedForLog(id));
    saveBundleInfo(id, std::nullopt);
  }
}

// Limits how many failed or deleted records without a folder pile up. Records that a pointer, the
// last failure report or the pending registry still names are left out of the count and stay.
void BundleStore::boundFailedRecords(std::stop_token stop) {
  std::set<std::string> kept = {getCurrentBundleId(), getNextBundle().getId(), getFallbackBundle().getId()};
  // Reads the raw pointer, because getPreviewFallbackBundle would remove a pointer whose bundle no
  // longer exists.
  if (auto preview = pointer(PREVIEW_FALLBACK_VERSION)) kept.insert(*preview);
  if (auto stored = defaults().string(LAST_FAILED_BUNDLE)) {
    try {
      kept.insert(BundleInfo::decode(nlohmann::ordered_json::parse(*stored)).getId());
    } catch (const std::exception&) {
      // Unreadable: the launch's report drops it; no record is kept for it.
    }
  }
  for (const auto& id : readPendingDeleteIds()) kept.insert(id);

  std::vector<BundleInfo> failed;
  for (const auto& bundle : listBundles(true)) {
    if (stop.stop_requested()) {
      log().warn("boundFailedRecords was cancelled");
      return;
    }
    const std::string& id = bundle.getId();
    if ((!bundle.isErrorStatus() && !bundle.isDeleted()) || id.empty() || kept.contains(id) ||
        hasUnreadableBundleInfo(id))
      continue;
    // While the folder is there, the record still describes something on the disk and stays.
    if (const auto folder = getBundleDirectory(id); !folder || itemExists(*folder)) continue;
    failed.push_back(bundle);
  }
  // Also guards the iterator arithmetic below, which would run past the end with fewer records
  // than the limit.
  if (failed.size() <= kKeptFailedRecords) return;
  // Newest first, in the order of installs, which a wall clock set wrong cannot reorder; ids order
  // those the order cannot tell apart.
  std::sort(failed.begin(), failed.end(), [](const BundleInfo& a, const BundleInfo& b) {
    if (b.isInstalledBefore(a)) return true;
    if (a.isInstalledBefore(b)) return false;
    return a.getId() < b.getId();
  });
  // The records after the first kKeptFailedRecords go in one write. If it fails, commit logs it
  // and the records are found again by the next pass.
  std::vector<Change> removals;
  for (auto it = failed.begin() + kKeptFailedRecords; it != failed.end(); ++it)
    removals.push_back({it->getId() + INFO_SUFFIX, nullptr});
  log().info("Removing the records of " + std::to_string(removals.size()) + " failed or deleted bundles past the newest " +
             std::to_string(kKeptFailedRecords));
  commit(std::move(removals));
}

// The stop request counts only before the start; once remove_all runs, it is not interrupted.
void BundleStore::cleanupDeltaCache(std::stop_token stop) {
  if (stop.stop_requested()) {
    log().warn("cleanupDeltaCache was cancelled before starting");
    return;
  }
  if (!itemExists(settings_->cacheFolder())) return;
  std::error_code ec;
  fs::remove_all(settings_->cacheFolder(), ec);
  if (!ec) {
    log().info("Cleaned up delta cache folder");
  } else {
    log().error("Failed to cleanup delta cache");
    log().debug("Error: " + ec.message());
  }
}

// The raw list finds only ids of ten letters or digits that have a record, so the pointers are
// added separately. Without them, the folder of a pointed-to bundle lacking such a record would be
// removed as an orphan.
std::set<std::string> BundleStore::bundleIdsToKeep() {
  std::set<std::string> keep;
  for (const auto& bundle : listBundles(true))
    if (!bundle.getId().empty() && !bundle.isDeleted()) keep.insert(bundle.getId());
  if (auto current = getCurrentBundleId(); !current.empty()) keep.insert(current);
  if (auto fallback = getFallbackBundle(); !fallback.getId().empty() && !fallback.isDeleting())
    keep.insert(fallback.getId());
  if (auto next = getNextBundle(); !next.getId().empty() && !next.isDeleting()) keep.insert(next.getId());
  if (auto preview = getPreviewFallbackBundle(); preview && !preview->getId().empty() && !preview->isDeleting())
    keep.insert(preview->getId());
  return keep;
}

// Removes every visible folder whose name is not in keep, so the caller has to build that set
// completely first. Plain files, links and hidden entries are left alone.
void BundleStore::cleanupDownloadDirectories(const std::set<std::string>& keep, std::stop_token stop) {
  const fs::path root = settings_->bundlesRoot();
  if (!itemExists(root)) return;
  std::error_code ec;
  const auto children = visibleChildren(root, ec);
  auto enumerationFailed = [&](const std::error_code& failure) {
    log().error("Failed to enumerate bundle directory for cleanup");
    log().debug("Error: " + failure.message());
  };
  if (ec) return enumerationFailed(ec);

  for (const auto& child : children) {
    if (stop.stop_requested()) {
      log().warn("cleanupDownloadDirectories was cancelled");
      return;
    }
    // The link itself, not its target: a link is never taken for a bundle folder.
    const auto status = child.symlink_status(ec);
    if (ec) return enumerationFailed(ec);
    if (!fs::is_directory(status)) continue;
    const std::string name = child.path().filename().string();
    if (keep.contains(name)) continue;

    fs::remove_all(child.path(), ec);
    if (ec) {
      log().error("Failed to delete orphan bundle directory");
      log().debug("Bundle ID: " + text::escapedForLog(name) + ", Error: " + ec.message());
      // One folder that cannot be removed does not end the pass, while a failure to read an
      // entry's type does.
      continue;
    }
    if (itemExists(child.path())) {
      log().error("Orphan bundle directory still present after delete");
    } else {
      // The record goes only once its folder is gone, so what remains on the disk does not lose
      // its record.
      saveBundleInfo(name, std::nullopt);
      log().info("Deleted orphan bundle directory");
    }
    log().debug("Bundle ID: " + text::escapedForLog(name));
  }
}

void BundleStore::markUnshownAutoDownload(const std::string& id) {
  // An unreadable record would be written over with the placeholder read in its place.
  if (!hasBundleInfo(id) || hasUnreadableBundleInfo(id)) return;
  // Only a pending bundle that is not current can be one nobody has seen. currentChanges clears
  // the mark again when the bundle is made current.
  const BundleInfo bundle = getBundleInfo(id);
  if (bundle.getStatus() == plainText(BundleStatus::PENDING) && id != getCurrentBundleId())
    saveBundleInfo(id, bundle.setUnshownAutoDownload(true));
}

void BundleStore::retireUnshownAutoDownloads(std::stop_token stop) {
  // Overtaken means installed before the current bundle or before the one staged next: a staged
  // update that a later one replaced as next would otherwise stay while the builtin runs, one more
  // folder for every version the service offers before the app goes to the background.
  const BundleInfo current = getCurrentBundle();
  const BundleInfo next = getNextBundle();
  // Takes the later installed of current and next. If current was installed fourth and next
  // seventh, a marked bundle installed fifth is retired and one installed eighth stays.
  std::optional<BundleInfo> newest;
  for (const BundleInfo* shown : {&current, &next})
    if (!shown->isBuiltin() && shown->isDownloaded() && (!newest || newest->isInstalledBefore(*shown)))
      newest = *shown;
  // With neither a downloaded current nor a downloaded next bundle, nothing can have been
  // overtaken.
  if (!newest) return;
  // deleteBundle refuses the current, next and preview fallback bundles by itself but does not
  // check the fallback, so this set is what protects it here.
  std::set<std::string> protectedIds = {current.getId(), getFallbackBundle().getId(), next.getId()};
  if (auto preview = getPreviewFallbackBundle()) protectedIds.insert(preview->getId());
  for (const auto& bundle : listBundles(true)) {
    if (stop.stop_requested()) {
      log().warn("retireUnshownAutoDownloads was cancelled");
      return;
    }
    const std::string id = bundle.getId();
    if (!bundle.isUnshownAutoDownload() || bundle.isDeleting() || bundle.isDeleted() || protectedIds.contains(id) ||
        !bundle.isInstalledBefore(*newest))
      continue;
    log().info("Retiring a bundle an automatic update downloaded and never showed, overtaken by a newer one");
    log().debug("Bundle ID: " + text::escapedForLog(id) + ", Version: " + text::escapedForLog(bundle.getVersion()));
    deleteBundle(id, true);
  }
}

// Returns true only if the bundle is fully gone. Otherwise it is marked ERROR, a status
// verifyCurrentBundle does not let run and answers with a reset.
bool BundleStore::discardRefusedBundle(const std::string& id) {
  if (deleteBundle(id, true)) return true;
  log().error("Could not delete refused bundle " + id + "; marking it as failed");
  setBundleStatus(id, BundleStatus::ERROR);
  return false;
}

}  // namespace updater
