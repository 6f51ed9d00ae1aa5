// The two bundle downloads: one archive, or a manifest of files with the content-hash cache, and
// the steps they share besides the fetch (ResumableFetch.h): the free-space check and the temporary
// files of an archive download.
//
// Thread-safety: every method may be called from any thread. Both downloads block the calling
// (background) thread for the whole download; several may run at once, each on its own bundle id
// (archive downloads of the same URL and version one after another). removeDownloadLeftovers
// holds the lock each download takes as it begins (never together with the width lock). The hook's
// lock is held only to copy the hook.
#pragma once

#include "updater/Callbacks.h"
#include "updater/Settings.h"
#include "updater/client/ServiceClient.h"
#include "updater/client/StatisticsQueue.h"
#include "updater/download/ChecksumVerdict.h"
#include "updater/install/BundleInstaller.h"
#include "updater/records/BundleInfo.h"
#include "updater/records/ManifestEntry.h"
#include "updater/store/BundleStore.h"

#include <platform/Dispatch.h>
#include <platform/KeyedTurns.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace updater {

class BundleDownloader : public std::enable_shared_from_this<BundleDownloader> {
 public:
  BundleDownloader(std::shared_ptr<Settings> settings, std::shared_ptr<const Callbacks> callbacks,
                   std::shared_ptr<BundleStore> store, std::shared_ptr<ServiceClient> client,
                   std::shared_ptr<StatisticsQueue> statistics);
  BundleDownloader(const BundleDownloader&) = delete;
  BundleDownloader& operator=(const BundleDownloader&) = delete;

  const Settings& settings() const { return *settings_; }
  const Callbacks& callbacks() const { return *callbacks_; }
  ServiceClient& client() const { return *client_; }
  StatisticsQueue& statistics() const { return *statistics_; }

  // Runs the manifest files: as wide as the widest manifest download running needs
  // (manifestQueueWidthFor), ServiceClient::manifestConcurrency() when none runs.
  platform::dispatch::OperationQueue& manifestDownloadQueue() { return manifestDownloadQueue_; }

  // How many files of a manifest of `files` run at once: each on a thread and a connection of its
  // own while it lasts, so a lane that would carry only a few files costs more than it gains. One
  // lane per file up to 8 files (a small update waits on one round trip, not several), then 8
  // lanes until each would carry 25 files, then a lane per 25 files up to
  // ServiceClient::manifestConcurrencyFor(processors), the connections the session allows a host.
  static int manifestQueueWidthFor(std::size_t files, unsigned processors);

  // Both judge the bundle by `offer` (ChecksumVerdict) and keep its record "downloading", which
  // nothing activates, until the verdict is in; they report progress through the callbacks and
  // return once the record says "pending" on the disk (storeFinished). A bundle refused for its
  // checksum, its signature or a file's hash leaves nothing behind (ChecksumRefusal, or the file's
  // error); on any other failure after the free-space check the record says "error" and no bundle
  // folder stays. They throw
  // ChecksumRefusal, DomainError (domains "DownloadError", "ManifestEntryError",
  // "ManifestDownloadError", "StatusCodeError", "ChecksumError", "BrotliDecompressionError",
  // HttpError::domain for transfers), CustomError, SecurePathError or a file-system error.
  //
  // An archive's SHA-256 is compared when its last byte has arrived (hashed on the way when the
  // body needs no decryption), before it is unpacked. A bundle without an "index.html" at its top
  // (BundleStore::holdsIndex) is refused once its files are in place, before it becomes "pending":
  // its folder goes, its record says "error" (DomainError "DownloadError" 2 for an archive,
  // "ManifestDownloadError" 4 for a manifest, with kNoIndexMessage).
  //
  // A transfer that stays below the settings' least speed fails (Settings::lowSpeedLimit), and
  // so does every transfer still running at `deadline`, when one is given: the error says which.
  static constexpr const char* kNoIndexMessage = "The downloaded bundle has no index.html";
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  BundleInfo downloadZipBundle(const std::string& url, const std::string& version, const std::string& sessionKey,
                               const ChecksumVerdict::Offer& offer, const std::optional<std::string>& link,
                               const std::optional<std::string>& comment, Deadline deadline = std::nullopt);
  // Files come from the builtin bundle, the content-hash cache or the network (resumed by range),
  // at most manifestQueueWidthFor(files) at once; the first failure stops files not yet started.
  // With a public key every file hash must be signed: one the key does not recover refuses the
  // bundle before any file is fetched ("download_manifest_checksum_fail").
  BundleInfo downloadManifest(const std::vector<ManifestEntry>& manifest, const std::string& version,
                              const std::string& sessionKey, const ChecksumVerdict::Offer& offer,
                              const std::optional<std::string>& link, const std::optional<std::string>& comment,
                              Deadline deadline = std::nullopt);

  // Whether the stored bundle `id` holds every file of `manifest` as a download of it would have
  // placed it: each entry's file (its name without ".br") a regular file in the bundle folder whose
  // SHA-256 is the entry's hash, with a public key the hash the key recovers from it (a plain one
  // is refused, as the download refuses it). An entry without a name or hash, or whose name leaves
  // the folder, is no file the bundle holds; files the manifest does not name are not looked at.
  // Reads every named file whole, so it blocks the calling (background) thread.
  bool bundleHoldsManifest(const std::string& id, const std::vector<ManifestEntry>& manifest) const;

  // The entries, in order, that are neither builtin files nor in the content-hash cache.
  std::vector<ManifestEntry> findMissingManifestEntries(const std::vector<ManifestEntry>& entries,
                                                        const std::string& sessionKey) const;
  // {"missing", "total", "missingCount", "reusableCount"}
  nlohmann::ordered_json missingFilesSummary(const std::vector<ManifestEntry>& entries,
                                             const std::string& sessionKey) const;
  // Whether a manifest file is already on the device.
  bool isManifestFileReusable(const std::optional<std::string>& fileName, const std::optional<std::string>& fileHash,
                              const std::string& sessionKey) const;

  // Adds the installed bundle's files to the content-hash cache on a utility-quality global queue
  // and returns at once; the task does nothing once the downloader is gone, and counts as a running
  // download while it works. Hashes known from the manifest are not computed again.
  void schedulePopulateDeltaCache(const std::string& id, std::optional<std::vector<ManifestEntry>> manifest,
                                  std::string sessionKey);

  // Removes what downloads that no longer run have left, the files of a killed process included:
  // every file in Documents (transfers, copies being written, decrypted archives, an archive left
  // by a kill during unpacking) but the partial of the archive download begun last, the content
  // cache's transfers and copies being written, its manifest partials, and the unpacking folders.
  // A partial stays for a later download to resume only while it may still be fetched: begun after
  // the newest complete bundle was downloaded and of no complete bundle's version. While a download
  // runs it does nothing (the next pass will); no download starts while it works. Returns whether
  // it ran. Polls `stop` before each item.
  bool removeDownloadLeftovers(std::stop_token stop = {});

  // For tests: runs on the task that finishes an archive's cache entries, before it waits for them.
  void setLinksFinishingHook(std::function<void()> hook);

  // The key as CryptoCipher::configurePublicKey keeps it, with its key id, into the settings.
  void configurePublicKey(const std::string& text);
  // Throws CustomError insufficientDiskSpace unless the Documents file system has 2 x `required`
  // bytes free; an unknown figure lets the download proceed.
  void checkDiskSpace(std::int64_t required);
  // What a download of nominal need `nominal` asks for: checkDiskSpace's figure, which is also what
  // its transfers leave free (ResumableFetch::keepFree). A transfer stopped for space throws
  // CustomError insufficientDiskSpace saying what ran short, and keeps no partial.
  std::int64_t spaceNeed(std::int64_t nominal) const;

  // What names the temporary files of an archive download: 16 lower-case hexadecimal digits of
  // the SHA-256 of the URL, a NUL and the version. A call after an interrupted one for the same URL
  // and version finds what that one kept and asks only for the rest.
  static std::string archiveDownloadKey(const std::string& url, const std::string& version);
  // Documents/package_<key>.tmp and Documents/update_<key>.dat.
  std::filesystem::path tempDataFileURL(const std::string& key) const;
  std::filesystem::path updateInfoFileURL(const std::string& key) const;
  void ensureDownloadTempFiles(const std::string& key);
  void deleteDownloadTempFiles(const std::string& key);
  void saveDownloadProgressVersion(const std::string& version, const std::string& key);
  // The update info file's text, or "nil".
  std::string readDownloadProgressVersion(const std::string& key) const;
  std::int64_t downloadedTempDataSize(const std::string& key) const;

 private:
  Logger& log() const { return settings_->logger(); }
  void sendStats(const std::string& action, const std::optional<std::string>& versionName = std::nullopt,
                 const std::optional<std::string>& oldVersionName = std::nullopt);
  std::function<void()> linksHook() const;
  // Stores the record of a bundle whose download is finished and waits until it is on the disk.
  // When that write fails the bundle's folder goes, its record says "error", and CustomError
  // cannotWrite says why (BundleStore::kNotWrittenMessage and the system's reason).
  BundleInfo storeFinished(const BundleInfo& record);
  // Stores `record` as a failed download's ("error"), and keeps the number of such records bounded
  // (BundleStore::boundFailedRecords). Returns what it stored.
  BundleInfo storeFailed(const BundleInfo& record);

  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<const Callbacks> callbacks_;
  const std::shared_ptr<BundleStore> store_;
  const std::shared_ptr<ServiceClient> client_;
  const std::shared_ptr<StatisticsQueue> statistics_;
  platform::dispatch::OperationQueue manifestDownloadQueue_;

  // The widths of the manifest downloads running now (their largest is the queue's).
  class WidthClaim;
  std::mutex widthsMutex_;
  std::multiset<int> activeWidths_;  // under widthsMutex_

  // Archive downloads of one URL and version share their temporary files, so they take turns.
  platform::dispatch::KeyedTurns archiveKeys_;

  // The downloads running now, which removeDownloadLeftovers leaves alone; it holds the lock while
  // it works, so none begins meanwhile.
  class RunningDownload {
   public:
    explicit RunningDownload(BundleDownloader& owner) : owner_(owner) {
      std::lock_guard lock(owner_.runningMutex_);
      ++owner_.running_;
    }
    ~RunningDownload() {
      std::lock_guard lock(owner_.runningMutex_);
      --owner_.running_;
    }
    RunningDownload(const RunningDownload&) = delete;
    RunningDownload& operator=(const RunningDownload&) = delete;

   private:
    BundleDownloader& owner_;
  };
  std::mutex runningMutex_;
  int running_ = 0;  // under runningMutex_

  mutable std::mutex hookMutex_;
  std::function<void()> linksHook_;  // under hookMutex_
};

}  // namespace updater
