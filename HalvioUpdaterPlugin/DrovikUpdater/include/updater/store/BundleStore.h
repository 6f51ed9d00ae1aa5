// The bundle store: which bundles exist, their records, the four pointers (current, fallback, next
// and preview fallback), switching, deletion and the start-up clean-up passes. Records and pointers
// live in the user defaults; bundle folders live in <Library>/NoCloud/zephra_built_snapshots/<id>.
//
// Thread-safety: every method may be called from any thread. The store keeps no cache: every
// operation reads the user defaults and the disk afresh. Deletions of one bundle run one at a time
// (a deletion claims its id; another of the same id waits for it, and so does every switch to it,
// staging and retiring of it, whose check and change are one step of the claim), deletions of
// different bundles side by side.
//
// Writes: every operation that changes the pointers, a record's status or a deletion's progress
// writes its changes in one step of the user defaults (UserDefaults::apply) and returns once that
// write is on the disk; when the write fails, none of its changes stays, and the operation answers
// with the system's reason (Outcome::notWritten). Callers must not change the same pointer or
// record from two threads at once.
//
// Locks: deletions_ (the claimed ids), pendingDeleteLock_ (the registry's read-modify-write),
// hooksMutex_ (the hook and the statistics sink), unreadableMutex_ (the unreadable records already
// reported) and recordsMutex_ (a record's save with its place in the order of installs) are never
// held together, and none is held while a hook, the statistics sink or the logger runs. The
// defaults store's own locks come after them.
//
// Order of installs: the first save of a record under an id gives it the next place in the order
// (BundleInfo::installSequence), every later save keeps it. Which bundle is newer is decided by that
// order, never by the download times, which a wall clock set wrong can put in any order.
//
// Verification: each record names the public key that verified its bundle (or none). With a key
// configured, only a bundle that key verified is launched, set, staged, switched to or applied for
// a preview; every refusal says why in one line.
#pragma once

#include "updater/Callbacks.h"
#include "updater/Settings.h"
#include "updater/records/BundleInfo.h"
#include "updater/records/BundleStateSnapshot.h"

#include <platform/KeyedTurns.h>
#include <platform/UserDefaults.h>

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
  // The record of the bundle the last rollback took away, kept for the page ("getFailedUpdate").
  static constexpr const char* LAST_FAILED_BUNDLE = "HalvioUpdater.lastFailedBundle";
  static constexpr double deletePaceSeconds = 0.075;

  using Change = platform::UserDefaults::Change;
  // What an operation that changes the records came to. Not done when the bundle cannot take the
  // change, or when its write failed: then `notWritten` holds the system's reason ("No space left
  // on device") and nothing of the operation stays.
  struct Outcome {
    bool done = false;
    std::optional<std::string> notWritten;
    operator bool() const { return done; }
  };
  // What a change whose write failed tells the page, before the system's reason.
  static constexpr const char* kNotWrittenMessage = "Could not write the bundle records to disk: ";

  BundleStore(std::shared_ptr<const Settings> settings, std::shared_ptr<const Callbacks> callbacks);
  BundleStore(const BundleStore&) = delete;
  BundleStore& operator=(const BundleStore&) = delete;

  void setStatsSink(StatsSink sink);

  // ---- records
  // Never fails: an absent id reads as "unknown", "builtin" as the native build, an id without a
  // readable record as a PENDING placeholder (logged, not stored).
  BundleInfo getBundleInfo(const std::optional<std::string>& id) const;
  // Stores the record under `id` (forcing its id) or removes it when absent. Refuses a record whose
  // own id is reserved, and any id that cannot name a bundle folder. A record without a place in the
  // order of installs takes the stored one's, or, when none is stored, the next; one that does not
  // say which key verified it keeps what the stored one says, or, new, says that none did.
  bool saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& info);
  // Leaves a record that is stored but cannot be read as it is: a status is never written over
  // fields guessed in its place.
  Outcome setBundleStatus(const std::string& id, BundleStatus status);
  // The change that stores `bundle` as its id's record (logged as saveBundleInfo logs it); none for
  // a record saveBundleInfo refuses or cannot encode.
  std::optional<Change> recordChange(const BundleInfo& bundle) const;
  // Makes `changes` in one step of the user defaults and waits until the write holding them is on
  // the disk (logged when it fails).
  Outcome commit(std::vector<Change> changes) const;
  // Waits until every change made so far is on the disk: the system's reason when its write failed.
  std::optional<std::string> awaitWritten() const;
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
  // DOWNLOADING (a download keeps its bundle DOWNLOADING until its checksum's verdict is in), which,
  // with a public key configured, that key verified: the one test of whether a bundle may be set,
  // staged, switched to or applied for a preview.
  bool bundleExists(const std::string& id) const;
  // Whether `folder` is a directory with an "index.html" in it that is not a directory: what a
  // bundle's folder must hold to be shown (and what a download checks before it stores one).
  static bool holdsIndex(const std::filesystem::path& folder);
  Outcome setError(const BundleInfo& bundle);

  // ---- verification
  // Why the bundle may not run while a public key is configured (no key verified it, another key
  // did, the configured text is no key, its record is from before records said); none without a
  // key, for the builtin bundle and for a bundle the configured key verified.
  std::optional<std::string> whyNotVerified(const BundleInfo& bundle) const;
  // Names the configured key as the one that verified the bundle: what the bundle holds was found
  // to be what that key signed (an automatic run checks a stored bundle it reuses so).
  void noteVerifiedByConfiguredKey(const std::string& id);
  // At start-up, once the key is configured: a record stored before records said which key verified
  // it is taken as verified by the key configured now (by none when there is none) and says so from
  // then on, so that an app that had its key all along keeps its bundles. While the configured text
  // is no key, such records wait for a start with a key or none.
  void judgeRecordsFromBeforeVerification();

  // ---- pointers
  Outcome setCurrentBundlePath(const std::string& path);
  std::string getCurrentBundleId() const;
  BundleInfo getCurrentBundle() const;
  bool isUsingBuiltin() const;
  BundleInfo getFallbackBundle() const;
  Outcome setFallbackBundle(const std::optional<BundleInfo>& bundle);
  BundleInfo getNextBundle() const;
  // The pointer and the bundle's PENDING status in one write. Without an id the pointer goes, and
  // the answer is "not done" all the same.
  Outcome setNextBundle(const std::optional<std::string>& id);
  std::optional<BundleInfo> getPreviewFallbackBundle();
  Outcome setPreviewFallbackBundle(const std::optional<std::string>& id);

  // ---- switching and state
  // Makes the bundle current for the next load (the caller reloads): the pointer, the PENDING
  // status and the end of its unshown mark in one write. Not done for one that does not exist as
  // bundleExists says; its record, when it has one and is not downloading, is marked ERROR.
  Outcome set(const std::string& id);
  Outcome switchToBundle(const BundleInfo& bundle);
  Outcome applyBundleForPreview(const BundleInfo& bundle);
  // Makes `id` (the builtin bundle, or one that exists) current as set() makes it, with the
  // fallback builtin and no next bundle, together with `alongside`, in one write: a kill leaves
  // the store before all of it or after all of it. Not done for a bundle that does not exist.
  Outcome resetTo(const std::string& id, std::vector<Change> alongside = {});
  void sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName);
  BundleStateSnapshot snapshotBundleState() const;
  Outcome restoreBundleState(const BundleStateSnapshot& snapshot);
  // resetTo(builtin).
  Outcome resetBundleState();
  Outcome reset(bool isInternal = false);
  void sendResetStats(const std::string& oldVersionName, bool isInternal);
  // Confirms the bundle and makes it the fallback; with autoDeletePrevious the old fallback is
  // marked in the same write and retired in the background.
  Outcome markBundleSuccessful(const BundleInfo& bundle, bool autoDeletePrevious);
  // Marks a bundle an automatic run has just downloaded (BundleInfo::isUnshownAutoDownload); the
  // mark goes once it is made current (set, switchToBundle, applyBundleForPreview).
  void markUnshownAutoDownload(const std::string& id);
  // Deletes every marked bundle installed before the current one or the next one, unless it is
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
  Outcome deleteBundle(const std::string& id, bool removeInfo = true);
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
  // How many records of failed or deleted bundles without a folder stay (boundFailedRecords).
  static constexpr std::size_t kKeptFailedRecords = 10;
  // Every failed download and every rolled-back version leaves a record saying "error" or
  // "deleted": past the newest kKeptFailedRecords of those whose folder is gone, the older ones go,
  // in one write. Newest by the time of their download. The records the current, next, fallback and
  // preview fallback pointers name, the last failed bundle's and those of the pending deletions
  // stay, and so does a failed bundle whose folder is still on the disk. Run after each failed
  // download, after each deletion that keeps the record, and at start-up.
  void boundFailedRecords(std::stop_token stop = {});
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
  Outcome refuseDelete(const std::string& message, LogLevel level, const std::string& id) const;
  void writePendingDeleteIds(const std::set<std::string>& ids);
  // bundleExists without the key's verdict.
  bool isInstalled(const std::string& id) const;
  // Logs why the bundle is not `refused` (what would have been done: "launched", "made current")
  // and answers true when the configured key did not verify it.
  bool refusedUnverified(const std::string& id, const char* refused) const;
  // `bundle` with its place in the order of installs and its verifying key, as the store keeps them.
  // REQUIRES: recordsMutex_ held.
  BundleInfo withKeptFields(const std::string& id, const BundleInfo& bundle) const;
  // What makes `bundle` current at `path`: the pointer, and for a downloaded bundle the end of its
  // unshown mark and, asSet, its PENDING status.
  std::vector<Change> currentChanges(const BundleInfo& bundle, const std::string& path, bool asSet) const;
  void logCurrent(const std::string& path) const;

  const std::shared_ptr<const Settings> settings_;
  const std::shared_ptr<const Callbacks> callbacks_;

  mutable std::mutex hooksMutex_;
  StatsSink statsSink_;
  std::function<void(const std::string&)> afterDeletingMarkHook_;

  // One bundle id is deleted by one deletion at a time; a second waits until the first ends.
  platform::dispatch::KeyedTurns deletions_;
  // The registry's read-modify-write must not interleave with another.
  mutable std::mutex pendingDeleteLock_;
  // Gives each new record its place in the order of installs.
  mutable std::mutex recordsMutex_;
  // A stored record that cannot be read fails every read of it; the log hears of it once per id.
  mutable std::mutex unreadableMutex_;
  mutable std::set<std::string> unreadableReported_;
};

}  // namespace updater
