// The bundle store: which bundles exist, their records, the four pointers (current, fallback, next
// and preview fallback), switching, deletion and the start-up clean-up passes. Records and pointers
// live in the user defaults; bundle folders live in <Library>/NoCloud/zephra_built_snapshots/<id>.
//
// Thread-safety: every method may be called from any thread. The store keeps no cache: every
// operation reads the user defaults and the disk afresh. Deletions of one bundle run one at a time
// (a deletion claims its id; another of the same id waits for it, and so does every switch to it,
// staging and retiring of it, whose check and change are one step of the claim), deletions of
// different bundles side by side. Multi-key pointer
// updates are not atomic as a whole: callers must not change the same pointer or record from two
// threads at once.
//
// Locks: deletions_ (the claimed ids), pendingDeleteLock_ (the registry's read-modify-write),
// hooksMutex_ (the hook and the statistics sink) and unreadableMutex_ (the unreadable records already
// reported) are never held together, and none is held while a hook, the statistics sink or the
// logger runs. The defaults store's own locks come after them.
#pragma once

#include "updater/Callbacks.h"
#include "updater/Settings.h"
#include "updater/records/BundleInfo.h"
#include "updater/records/BundleStateSnapshot.h"

#include <platform/KeyedTurns.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace updater {

class BundleStore : public std::enable_shared_from_this<BundleStore> {
 public:
  // Where the store reports its statistics ("set", "set_next", "set_fail", "reset").
  using StatsSink = std::function<void(const std::string& action, const std::string& versionName,
                                       const std::string& oldVersionName)>;

  static constexpr const char* DEFAULT_FOLDER = "";
  static constexpr const char* INFO_SUFFIX = "_info";
  static constexpr const char* FALLBACK_VERSION = "pastVersion";
  static constexpr const char* NEXT_VERSION = "nextVersion";
  static constexpr const char* PREVIEW_FALLBACK_VERSION = "previewFallbackVersion";
  static constexpr const char* PENDING_DELETE_IDS = "pendingDeleteIds";
  static constexpr const char* TEMP_UNZIP_PREFIX = "drovik_unzip_";
  static constexpr const char* HLV_SERVER_PATH = "serverBasePath";
  static constexpr double deletePaceSeconds = 0.075;

  BundleStore(std::shared_ptr<const Settings> settings, std::shared_ptr<const Callbacks> callbacks);
  BundleStore(const BundleStore&) = delete;
  BundleStore& operator=(const BundleStore&) = delete;

  void setStatsSink(StatsSink sink);

  // ---- records
  // Never fails: an absent id reads as "unknown", "builtin" as the native build, an id without a
  // readable record as a PENDING placeholder (logged, not stored).
  BundleInfo getBundleInfo(const std::optional<std::string>& id) const;
  // Stores the record under `id` (forcing its id) or removes it when absent. Refuses a record whose
  // own id is reserved, and any id that cannot name a bundle folder.
  bool saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& info);
  // Leaves a record that is stored but cannot be read as it is: a status is never written over
  // fields guessed in its place.
  void setBundleStatus(const std::string& id, BundleStatus status);
  bool hasBundleInfo(const std::string& id) const;
  // Something is stored as the id's record, and it does not read as one (garbled data, broken
  // JSON): such a bundle is treated as having no record, and nothing activates it.
  bool hasUnreadableBundleInfo(const std::string& id) const;
  // raw: every record key "<ten letters and digits>_info"; else one record per name in the bundle
  // folder, in name order.
  std::vector<BundleInfo> listBundles(bool raw = false) const;
  std::optional<BundleInfo> getBundleInfoByVersion(const std::string& version) const;
  // The bundle's folder; none for an id that is not ten ASCII letters and digits (reserved ids
  // included), so that no id from outside can point anywhere else.
  std::optional<std::filesystem::path> getBundleDirectory(const std::string& id) const;
  // A directory with a file "index.html" and a record neither unreadable, DELETED, DELETING nor
  // DOWNLOADING (a download keeps its bundle DOWNLOADING until its checksum's verdict is in): the
  // one test of whether a bundle may be set, staged, switched to or applied for a preview.
  bool bundleExists(const std::string& id) const;
  // Whether `folder` is a directory with an "index.html" in it that is not a directory: what a
  // bundle's folder must hold to be shown (and what a download checks before it stores one).
  static bool holdsIndex(const std::filesystem::path& folder);
  void setError(const BundleInfo& bundle);

  // ---- pointers
  void setCurrentBundlePath(const std::string& path);
  std::string getCurrentBundleId() const;
  BundleInfo getCurrentBundle() const;
  bool isUsingBuiltin() const;
  BundleInfo getFallbackBundle() const;
  void setFallbackBundle(const std::optional<BundleInfo>& bundle);
  BundleInfo getNextBundle() const;
  bool setNextBundle(const std::optional<std::string>& id);
  std::optional<BundleInfo> getPreviewFallbackBundle();
  bool setPreviewFallbackBundle(const std::optional<std::string>& id);

  // ---- switching and state
  // Makes the bundle current for the next load (the caller reloads). False for one that does not
  // exist as bundleExists says; its record, when it has one and is not downloading, is marked ERROR.
  bool set(const std::string& id);
  bool switchToBundle(const BundleInfo& bundle);
  bool applyBundleForPreview(const BundleInfo& bundle);
  void sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName);
  BundleStateSnapshot snapshotBundleState() const;
  void restoreBundleState(const BundleStateSnapshot& snapshot);
  void resetBundleState();
  void reset(bool isInternal = false);
  void sendResetStats(const std::string& oldVersionName, bool isInternal);
  // Confirms the bundle; with autoDeletePrevious the old fallback is retired in the background.
  void markBundleSuccessful(const BundleInfo& bundle, bool autoDeletePrevious);
  // Marks a bundle an automatic run has just downloaded (BundleInfo::isUnshownAutoDownload); the
  // mark goes once it is made current (set, switchToBundle, applyBundleForPreview).
  void markUnshownAutoDownload(const std::string& id);
  // Deletes every marked bundle downloaded before the current one or the next one, unless it is
  // the current, next, fallback or preview-fallback bundle: a bundle an automatic run fetched and
  // nothing showed, which a newer one has overtaken. Nothing while the builtin bundle is current
  // and none is next.
  void retireUnshownAutoDownloads(std::stop_token stop = {});
  // Start-up repair of a current pointer whose folder is gone, whose id has no readable record, or
  // whose record is neither PENDING nor SUCCESS (a refused, failed or unfinished bundle): back to
  // builtin, with a line saying why. An unreadable record stays as it is.
  void verifyCurrentBundle();

  // ---- deletion and clean-up
  // True only when the folder is confirmed gone and the record finalised. Refuses the builtin,
  // current, live next and live preview-fallback bundles, unknown ids and ids that cannot name a
  // folder. Marks the record DELETING durably before touching the disk, so an interrupted deletion
  // is resumed by drainPendingDeletes.
  bool deleteBundle(const std::string& id, bool removeInfo = true);
  // A bundle refused for its checksum or signature goes at once, folder and record; should that
  // fail, its record says ERROR, so that nothing makes it current. True when it is gone.
  bool discardRefusedBundle(const std::string& id);
  std::set<std::string> readPendingDeleteIds() const;
  void addPendingDeleteId(const std::string& id);
  void removePendingDeleteId(const std::string& id);
  // The passes poll `stop` before each item and end early once it is requested.
  void drainPendingDeletes(std::stop_token stop = {});
  // A record still DOWNLOADING at start-up belongs to a process that ended during its download:
  // nothing downloads before the start-up clean-up is done, so the record goes, and its folder
  // with the orphaned ones. The current, next and fallback bundles are never touched.
  void dropUnfinishedDownloads(std::stop_token stop = {});
  void cleanupDeltaCache(std::stop_token stop = {});
  std::set<std::string> bundleIdsToKeep();
  void cleanupDownloadDirectories(const std::set<std::string>& keep, std::stop_token stop = {});

  // For tests: runs inside deleteBundle once the DELETING mark is on disk, before the folder is
  // touched (a test stops the process there to play a crash).
  void setAfterDeletingMarkHook(std::function<void(const std::string& id)> hook);

 private:
  Logger& log() const { return settings_->logger(); }
  platform::UserDefaults& defaults() const { return settings_->defaults(); }
  std::optional<std::string> pointer(const char* key) const;
  void sendStats(const std::string& action, const std::string& versionName, const std::string& oldVersionName) const;
  bool refuseDelete(const std::string& message, LogLevel level, const std::string& id) const;
  void writePendingDeleteIds(const std::set<std::string>& ids);
  // A bundle made current loses its mark of an automatic download nothing showed.
  void noteShown(const std::string& id);

  const std::shared_ptr<const Settings> settings_;
  const std::shared_ptr<const Callbacks> callbacks_;

  mutable std::mutex hooksMutex_;
  StatsSink statsSink_;
  std::function<void(const std::string&)> afterDeletingMarkHook_;

  // One bundle id is deleted by one deletion at a time; a second waits until the first ends.
  platform::dispatch::KeyedTurns deletions_;
  // The registry's read-modify-write must not interleave with another.
  mutable std::mutex pendingDeleteLock_;
  // A stored record that cannot be read fails every read of it; the log hears of it once per id.
  mutable std::mutex unreadableMutex_;
  mutable std::set<std::string> unreadableReported_;
};

}  // namespace updater
