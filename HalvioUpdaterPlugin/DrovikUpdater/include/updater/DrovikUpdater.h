// The core of the update engine: the settings, folders, locks, queues and callbacks that the
// engine's operations share, and the operations themselves. The plugin owns one.
//
// This header holds the object, the bundle store (which bundles exist, their records and the four
// pointers: current, fallback, next and preview fallback), and deletion with the start-up clean-up
// passes. Records and pointers live in the user defaults; bundle folders live in
// <Library>/NoCloud/zephra_built_snapshots/<id>.
//
// Thread-safety: every method may be called from any thread. Settings and callback slots sit behind
// mutexes; callbacks are copied out under the lock and called outside it. Deletions are serialised
// by one lock, the pending-deletion registry by another. Multi-key pointer updates are not atomic
// as a whole: callers must not change the same pointer or record from two threads at once.
//
// The service client (requests, queries, channels, rate limits, statistics) is declared here too;
// its blocking operations run on the caller's background thread and must never be called on the
// main thread or on networkResponseQueue(), where their answers arrive.
//
// Ownership: make() returns the only owner the core needs; queued work holds it weakly. The callback
// slots store the functions as given, so a caller that owns the core must capture itself weakly (or
// through a token it controls), or it keeps itself alive.
#pragma once

#include "updater/records/AppVersion.h"
#include "updater/records/BundleInfo.h"
#include "updater/records/BundleStateSnapshot.h"
#include "updater/client/HttpSession.h"
#include "updater/records/GetChannel.h"
#include "updater/client/HttpError.h"
#include "updater/client/HttpRequest.h"
#include "updater/client/HttpResponse.h"
#include "updater/records/InfoObject.h"
#include "updater/records/ListChannels.h"
#include "updater/Logger.h"
#include "updater/records/ManifestEntry.h"
#include "updater/records/SetChannel.h"
#include "updater/records/StatsEvent.h"

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/UserDefaults.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace updater {

class DrovikUpdater : public std::enable_shared_from_this<DrovikUpdater> {
  // Only make() constructs, so the core is always owned by a shared_ptr that queued work can hold weakly.
  struct Passkey {
    explicit Passkey() = default;
  };

 public:
  // Where the core keeps its files and records.
  struct Environment {
    std::filesystem::path libraryDir;
    std::filesystem::path cachesDir;
    std::filesystem::path documentsDir;
    platform::UserDefaults* defaults = nullptr;  // must outlive the core
    std::string versionCode;                     // the native build number
    std::filesystem::path builtinFolder;         // the application's own bundle ("public"); may be empty
  };

  // A statistics event waiting to be sent, with what to call once the service accepted it
  // (restored events have nothing).
  struct QueuedStatsEvent {
    StatsEvent event;
    std::function<void()> onSent;
  };

  // What a blocking request brought back.
  struct RequestResult {
    std::optional<std::string> data;       // the body as received (may be empty)
    std::optional<HttpResponse> response;  // absent when no answer arrived
    std::optional<HttpError> error;        // the transfer's error (an empty body counts)
    bool timedOut = false;                 // the blocking wait ran out
  };

  // What a blocking download brought back. The caller owns the file and moves or removes it.
  struct DownloadRequestResult {
    std::optional<std::filesystem::path> fileURL;  // where the (possibly partial) body lies
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    bool timedOut = false;  // the wait ran out, or the transfer failed with the time-out error
    std::uint64_t bytesWritten = 0;
  };

  struct RateLimitResult {
    bool rateLimited = false;
    std::string error;
    std::string message;
  };

  // The process-wide block window, as the rate-limit handling keeps it.
  struct RemoteBlockState {
    double untilMs = 0;  // milliseconds since 1970; 0 or less: no window
    std::string error = "too_many_requests";
    std::string message = "Too many requests";
    bool rateLimitStatSent = false;
  };

  using NotifyDownloadRaw = std::function<void(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                                               const std::optional<BundleInfo>& bundle)>;
  using NotifyDownload = std::function<void(const std::string& bundleId, int percent)>;
  using NotifyListeners = std::function<void(const std::string& eventName, const nlohmann::json& payload)>;
  using BeforeDownload = std::function<void()>;
  using HttpSessionFactory = std::function<std::shared_ptr<HttpSession>(const DrovikUpdater& core)>;

  static constexpr const char* DEFAULT_FOLDER = "";
  static constexpr const char* bundleDirectory = "NoCloud/zephra_built_snapshots";
  static constexpr const char* INFO_SUFFIX = "_info";
  static constexpr const char* FALLBACK_VERSION = "pastVersion";
  static constexpr const char* NEXT_VERSION = "nextVersion";
  static constexpr const char* PREVIEW_FALLBACK_VERSION = "previewFallbackVersion";
  static constexpr const char* PENDING_DELETE_IDS = "pendingDeleteIds";
  static constexpr const char* TEMP_UNZIP_PREFIX = "drovik_unzip_";
  static constexpr double deletePaceSeconds = 0.075;
  static constexpr const char* HLV_SERVER_PATH = "serverBasePath";
  static constexpr const char* pendingStatsFileName = "drovik_pending_stats.json";
  static constexpr const char* cacheFolderName = "drovik_downloads";
  static constexpr std::size_t kMaxQueuedStats = 200;

  // The shared container's folders and build number, and the standard user defaults.
  // REQUIRES: platform::Container::configure() has succeeded.
  static Environment standardEnvironment();
  static Environment environmentFor(const platform::Container& container, platform::UserDefaults& defaults);

  // Throws platform::StartupError when the library or caches folder is missing from `environment`.
  static std::shared_ptr<DrovikUpdater> make(Environment environment = standardEnvironment());
  DrovikUpdater(Passkey, Environment environment);
  ~DrovikUpdater();
  DrovikUpdater(const DrovikUpdater&) = delete;
  DrovikUpdater& operator=(const DrovikUpdater&) = delete;

  // ---- fixed at construction
  const std::string& versionCode() const { return versionCode_; }
  const std::string& versionOs() const { return versionOs_; }
  const std::filesystem::path& libraryDir() const { return libraryDir_; }
  const std::filesystem::path& cacheFolder() const { return cacheFolder_; }
  const std::filesystem::path& documentsDir() const { return documentsDir_; }
  platform::UserDefaults& defaults() const { return defaults_; }
  // <Library>/NoCloud/zephra_built_snapshots
  std::filesystem::path bundlesRoot() const { return libraryDir_ / bundleDirectory; }

  // ---- settings (the plugin's start-up sets them; readers see the newest value)
  std::shared_ptr<Logger> logger() const;
  void setLogger(std::shared_ptr<Logger> logger);
  int unzipPercent() const { return unzipPercent_.load(); }
  void setUnzipPercent(int percent) { unzipPercent_.store(percent); }
  std::string versionBuild() const;
  void setVersionBuild(std::string value);
  std::string customId() const;
  void setCustomId(std::string value);
  std::string pluginVersion() const;
  void setPluginVersion(std::string value);
  double timeout() const;  // seconds
  void setTimeout(double seconds);
  std::string statsUrl() const;
  void setStatsUrl(std::string value);
  std::string channelUrl() const;
  void setChannelUrl(std::string value);
  std::string defaultChannel() const;
  void setDefaultChannel(std::string value);
  std::string appId() const;
  void setAppId(std::string value);
  std::string deviceID() const;
  void setDeviceID(std::string value);
  bool previewSession() const { return previewSession_.load(); }
  void setPreviewSession(bool value) { previewSession_.store(value); }
  std::string publicKey() const;
  void setPublicKey(std::string value);
  std::optional<std::string> cachedKeyId() const;
  void setCachedKeyId(std::optional<std::string> value);

  // ---- callback slots (empty slots do nothing)
  BeforeDownload beforeDownload() const;
  void setBeforeDownload(BeforeDownload callback);
  NotifyDownloadRaw notifyDownloadRaw() const;
  void setNotifyDownloadRaw(NotifyDownloadRaw callback);
  NotifyDownload notifyDownload() const;
  void setNotifyDownload(NotifyDownload callback);
  NotifyListeners notifyListeners() const;
  void setNotifyListeners(NotifyListeners callback);

  // Progress always reaches notifyDownloadRaw on the main thread: at once when called there, else
  // through a main-queue task that reads the slot when it runs.
  void emitDownloadProgress(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                            const std::optional<BundleInfo>& bundle);

  // ---- shared by all instances
  // min(64, max(8, 2 * max(1, processors))), computed once.
  static int manifestConcurrency();
  static int manifestConcurrencyFor(unsigned processors);
  // Guards the process-wide rate-limit window.
  static std::mutex& rateLimitLock();

  // ---- queues and the HTTP session
  platform::dispatch::Queue& networkResponseQueue() const { return *networkResponseQueue_; }
  platform::dispatch::OperationQueue& operationQueue() { return operationQueue_; }
  platform::dispatch::OperationQueue& manifestDownloadQueue() { return manifestDownloadQueue_; }
  // Built on first use (by the factory when one is set, else the standard session with the
  // User-Agent of that moment and manifestConcurrency() connections per host) and kept; the build
  // happens once even when first used from several threads.
  std::shared_ptr<HttpSession> httpSession();
  void setHttpSessionFactory(HttpSessionFactory factory);

  // ---- requests and blocking transport
  // buildUserAgent of the current appId, pluginVersion and versionOs.
  std::string userAgent() const;
  // A request with the core's time-out and User-Agent; with a body also "Accept" and
  // "Content-Type" of application/json and the compact JSON text. None (logged) when the body is not
  // a JSON object of texts, finite numbers, booleans, null, arrays and objects, or cannot be written.
  std::optional<HttpRequest> buildRequest(const std::string& url, const std::string& method,
                                          const std::optional<nlohmann::ordered_json>& body) const;
  // Sets the request's time-out to the core's current one.
  void applyRequestTimeout(HttpRequest& request) const;
  // The blocking wait for a time-out: timeout + 5 s, but at least 10 s.
  static double requestWaitSeconds(double timeout);
  // "<label> timed out after <whole seconds>s"
  static std::string timedOutMessage(const std::string& label, double waitSeconds);
  // For tests: the blocking waits last this long instead of requestWaitSeconds(timeout()), so a
  // deadline can pass in a fraction of a second.
  void setBlockingWaitOverride(std::optional<double> seconds);
  // Sends and waits at most requestWaitSeconds(timeout()) in all; then cancels and logs
  // "<label> timed out after <n>s". Returns only once the transfer has stopped.
  RequestResult performRequestBlocking(const HttpRequest& request, const std::string& label);
  // Streams the body of any status into `file` (a new file in the system's temporary folder when
  // absent; a file beside where the body is going spares a copy or a rename between folders).
  // The wait ends once requestWaitSeconds(timeout()) pass without a byte received, not at a total
  // deadline, so a large body on a slow link still arrives. Returns only once the transfer has
  // stopped writing.
  DownloadRequestResult performDownloadBlocking(const HttpRequest& request, const std::string& label,
                                                HttpSession::Progress progress = {},
                                                const std::optional<std::filesystem::path>& file = std::nullopt);

  // ---- device record and service queries
  InfoObject buildInfoObject(const std::optional<std::string>& appId = std::nullopt) const;
  // Posts the device record (a given channel goes under "defaultChannel") and maps the answer;
  // every failure is kind "failed" with an error code. Blocks up to the request wait.
  AppVersion getLatest(const std::string& url, const std::optional<std::string>& channel = std::nullopt,
                       const std::optional<std::string>& appId = std::nullopt);
  // <url's path>/manifest_size without the query.
  static std::string manifestSizeUrl(const std::string& updateUrl);
  nlohmann::ordered_json getBundleDownloadSize(const std::string& updateUrl, const std::optional<std::string>& version,
                                               const std::vector<ManifestEntry>& entries);
  static nlohmann::ordered_json downloadSizeResult(const std::vector<ManifestEntry>& entries, const std::string& code);
  // The entries, in order, that are neither builtin files nor in the content-hash cache.
  std::vector<ManifestEntry> findMissingManifestEntries(const std::vector<ManifestEntry>& entries,
                                                        const std::string& sessionKey) const;
  // {"missing", "total", "missingCount", "reusableCount"}
  nlohmann::ordered_json missingFilesSummary(const std::vector<ManifestEntry>& entries,
                                             const std::string& sessionKey) const;
  // Whether a manifest file is already on the device.
  bool isManifestFileReusable(const std::optional<std::string>& fileName, const std::optional<std::string>& fileHash,
                              const std::string& sessionKey) const;

  // ---- rate limits (one window per process, shared by every core)
  // Whether the window is open now; closes an expired one.
  static bool isRemotelyBlocked();
  static RemoteBlockState remoteBlockState();
  // For tests: no window, default texts, report not sent.
  static void resetRemoteBlock();
  // (false, "", "") unless the status is 429; then opens or keeps the window, may start the
  // one-time report and logs the warning.
  RateLimitResult handleRateLimit(std::optional<int> status, const std::optional<std::string>& body,
                                  const std::optional<HttpResponse>& response);
  static std::pair<std::optional<std::string>, std::optional<std::string>> parseRateLimitBody(
      const std::optional<std::string>& body);
  // Milliseconds since 1970 at which the answer lets requests go again; 0 when it names no end.
  static double retryAfterDeadline(const std::optional<std::string>& body, const std::optional<HttpResponse>& response,
                                   double nowMs);
  static void storeRemoteBlock(const std::string& error, const std::string& message, double untilMs);
  static std::int64_t remainingBlockSeconds(double untilMs, double nowMs);
  // Posts one "rate_limit_reached" record to the statistics URL and waits for its answer on main.
  void reportRateLimitOnce();

  // ---- channels (blocking; the defaults key names where the chosen channel is kept)
  SetChannel setChannel(const std::string& channel, const std::string& defaultsKey, bool allowSetDefaultChannel,
                        const std::string& configDefaultChannel);
  GetChannel getChannel(const std::string& defaultsKey);
  ListChannels listChannels();
  SetChannel unsetChannel(const std::string& defaultsKey, const std::string& configDefaultChannel);
  void syncDefaultChannel(const std::optional<std::string>& channel, const std::optional<std::string>& defaultsKey);

  // ---- statistics
  // Queues one event (at most 200 kept, oldest dropped) and makes sure the flush timer runs;
  // nothing while stopped, during a preview session or without a statistics URL. An absent
  // version name is the current bundle's. Never touches the network or the disk.
  void sendStats(const std::string& action, const std::optional<std::string>& versionName = std::nullopt,
                 const std::optional<std::string>& oldVersionName = std::nullopt,
                 const std::optional<std::map<std::string, std::string>>& metadata = std::nullopt,
                 std::function<void()> onSent = nullptr);
  std::vector<QueuedStatsEvent> queuedStats() const;
  std::vector<QueuedStatsEvent> inFlightStats() const;
  bool statsStopped() const { return statsStopped_.load(); }
  // <Library>/drovik_pending_stats.json
  std::filesystem::path pendingStatsFile() const { return libraryDir_ / pendingStatsFileName; }
  // Appends the pending-statistics file's events (up to 200 in the queue). A file that cannot be
  // read is ignored and left for the next write to replace.
  void restorePendingStats();
  // Writes the in-flight and queued events (newest 200) to the pending-statistics file beside it
  // and renames it over, or removes the file when there are none. After shutdown only a forced
  // write happens.
  void persistStatsQueue(bool force);
  // Creates the one-second flush timer on main unless one runs.
  void scheduleStatsFlush();
  bool hasStatsFlushTimer() const;
  // The timer's action (main thread): moves the whole queue into one batch and sends it, unless
  // a batch is out or the rate-limit window is open.
  void flushStats();
  void sendStatsBatch(const std::vector<StatsEvent>& batch, const std::vector<QueuedStatsEvent>& inFlight);
  void onStatsBatchResponse(const HttpSession::DataResult& answer, const std::vector<QueuedStatsEvent>& inFlight);
  // Puts a failed batch back in front of the queue (newest 200 kept).
  void requeueInFlight(const std::vector<QueuedStatsEvent>& inFlight);
  // Stops statistics and the flush timer, then writes the pending-statistics file. Runs again
  // harmlessly (writing again); the destructor calls it.
  void shutdown();

  // ---- records
  // Never fails: an absent id reads as "unknown", "builtin" as the native build, an id without a
  // readable record as a PENDING placeholder (logged, not stored).
  BundleInfo getBundleInfo(const std::optional<std::string>& id) const;
  // Stores the record under `id` (forcing its id) or removes it when absent. Refuses a record whose
  // own id is reserved, and any id that cannot name a bundle folder.
  bool saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& info);
  void setBundleStatus(const std::string& id, BundleStatus status);
  bool hasBundleInfo(const std::string& id) const;
  // raw: every record key "<ten letters and digits>_info"; else one record per name in the bundle
  // folder, in name order.
  std::vector<BundleInfo> listBundles(bool raw = false) const;
  std::optional<BundleInfo> getBundleInfoByVersion(const std::string& version) const;
  // The bundle's folder; none for an id that is not ten ASCII letters and digits (reserved ids
  // included), so that no id from outside can point anywhere else.
  std::optional<std::filesystem::path> getBundleDirectory(const std::string& id) const;
  // A directory with a file "index.html" and a record neither DELETED nor DELETING.
  bool bundleExists(const std::string& id) const;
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
  // Makes the bundle current for the next load (the caller reloads).
  bool set(const std::string& id);
  bool set(const BundleInfo& bundle) { return set(bundle.getId()); }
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
  // Start-up repair of a current pointer whose folder is gone or whose id has no record.
  void verifyCurrentBundle();

  // ---- deletion and clean-up
  // True only when the folder is confirmed gone and the record finalised. Refuses the builtin,
  // current, live next and live preview-fallback bundles, unknown ids and ids that cannot name a
  // folder. Marks the record DELETING durably before touching the disk, so an interrupted deletion
  // is resumed by drainPendingDeletes.
  bool deleteBundle(const std::string& id, bool removeInfo = true);
  std::set<std::string> readPendingDeleteIds() const;
  void addPendingDeleteId(const std::string& id);
  void removePendingDeleteId(const std::string& id);
  // The passes poll `stop` before each item and end early once it is requested.
  void drainPendingDeletes(std::stop_token stop = {});
  void cleanupDeltaCache(std::stop_token stop = {});
  std::set<std::string> bundleIdsToKeep();
  void cleanupDownloadDirectories(const std::set<std::string>& keep, std::stop_token stop = {});
  void cleanupOrphanedTempFolders(std::stop_token stop = {});
  void cleanupOldDownloadTempFiles(std::stop_token stop = {});

  // For tests: runs inside deleteBundle once the DELETING mark is on disk, before the folder is
  // touched (a test stops the process there to play a crash).
  void setAfterDeletingMarkHook(std::function<void(const std::string& id)> hook);

  // ---- bundle downloads
  // Both block the calling (background) thread for the whole download, report progress through
  // emitDownloadProgress and leave the record "pending" on success, "error" on a failure after the
  // free-space check. They throw DomainError (domains "DownloadError", "ManifestEntryError",
  // "ManifestDownloadError", "StatusCodeError", "ChecksumError", "BrotliDecompressionError",
  // HttpError::domain for transfers), CustomError, SecurePathError or a file-system error.
  BundleInfo downloadZipBundle(const std::string& url, const std::string& version, const std::string& sessionKey,
                               const std::optional<std::string>& link, const std::optional<std::string>& comment);
  // Files come from the builtin bundle, the content-hash cache or the network (resumed by range),
  // at most manifestConcurrency() at once; the first failure stops files not yet started.
  BundleInfo downloadManifest(const std::vector<ManifestEntry>& manifest, const std::string& version,
                              const std::string& sessionKey, const std::optional<std::string>& link,
                              const std::optional<std::string>& comment);
  // The key as CryptoCipher::configurePublicKey keeps it, with its key id.
  void configurePublicKey(const std::string& text);
  const std::filesystem::path& builtinFolder() const { return builtinFolder_; }
  // Throws CustomError insufficientDiskSpace unless the Documents file system has 2 x `required`
  // bytes free; an unknown figure lets the download proceed.
  void checkDiskSpace(std::int64_t required);
  // Documents/package_<id>.tmp and Documents/update_<id>.dat.
  std::filesystem::path tempDataFileURL(const std::string& id) const;
  std::filesystem::path updateInfoFileURL(const std::string& id) const;
  void ensureDownloadTempFiles(const std::string& id);
  void deleteDownloadTempFiles(const std::string& id);
  void saveDownloadProgressVersion(const std::string& version, const std::string& id);
  // The update info file's text, or "nil".
  std::string readDownloadProgressVersion(const std::string& id) const;
  std::int64_t downloadedTempDataSize(const std::string& id) const;
  // Appends `downloaded` at `offset` when the offset is above 0 and the answer is absent or 206;
  // otherwise moves it over `destination`. Throws std::filesystem::filesystem_error.
  static void storeDownloadedFile(const std::filesystem::path& downloaded, const std::filesystem::path& destination,
                                  std::int64_t offset, const std::optional<HttpResponse>& answer);
  // Keeps what a failed transfer received (a 2xx or no answer) for a later resumption; never throws.
  void storePartialDownload(const DownloadRequestResult& result, const std::filesystem::path& destination,
                            std::int64_t offset);

 private:
  // How a channel request ended short of an answer to read: rate limited (the limit's error and
  // message), timed out, failed in transport (logged with `failureLog` when there is one) or
  // answered with nothing. Absent when there is an answer.
  struct ChannelFailure {
    std::string error;
    std::string message;
    bool inTransport = false;
  };
  std::optional<ChannelFailure> channelRequestFailure(const RequestResult& r,
                                                      const std::optional<std::string>& failureLog);
  // Why `operation` (set or get) may not be sent to `url`: the remote block, or no usable URL.
  std::optional<ChannelFailure> channelRequestRefusal(const std::string& operation, const std::string& url);

  void log(LogLevel level, const std::string& message) const;
  void error(const std::string& message) const { log(LogLevel::error, message); }
  void warn(const std::string& message) const { log(LogLevel::warn, message); }
  void info(const std::string& message) const { log(LogLevel::info, message); }
  void debug(const std::string& message) const { log(LogLevel::debug, message); }

  template <typename T>
  T readSetting(const T& field) const {
    std::lock_guard lock(settingsMutex_);
    return field;
  }
  template <typename T>
  void writeSetting(T& field, T value) {
    std::lock_guard lock(settingsMutex_);
    field = std::move(value);
  }

  bool refuseDelete(const std::string& message, LogLevel level, const std::string& id) const;
  void writePendingDeleteIds(const std::set<std::string>& ids);
  std::optional<std::string> pointer(const char* key) const;

  const std::string versionCode_;
  const std::string versionOs_;
  const std::filesystem::path libraryDir_;
  const std::filesystem::path cacheFolder_;
  const std::filesystem::path documentsDir_;
  const std::filesystem::path builtinFolder_;
  platform::UserDefaults& defaults_;

  std::atomic<int> unzipPercent_{0};
  std::atomic<bool> previewSession_{false};

  mutable std::mutex settingsMutex_;
  std::shared_ptr<Logger> logger_;
  std::string versionBuild_;
  std::string customId_;
  std::string pluginVersion_;
  double timeout_ = 20.0;
  std::string statsUrl_;
  std::string channelUrl_;
  std::string defaultChannel_;
  std::string appId_;
  std::string deviceID_;
  std::string publicKey_;
  std::optional<std::string> cachedKeyId_;
  std::optional<double> blockingWaitOverride_;

  mutable std::mutex callbackMutex_;
  BeforeDownload beforeDownload_;
  NotifyDownloadRaw notifyDownloadRaw_;
  NotifyDownload notifyDownload_;
  NotifyListeners notifyListeners_;
  std::function<void(const std::string&)> afterDeletingMarkHook_;

  std::mutex deleteLock_;
  // The registry's read-modify-write must not interleave with another.
  mutable std::mutex pendingDeleteLock_;

  mutable std::mutex statsQueueLock_;
  std::vector<QueuedStatsEvent> statsQueue_;
  std::vector<QueuedStatsEvent> statsInFlight_;
  std::mutex statsPersistLock_;
  std::atomic<bool> statsStopped_{false};
  std::unique_ptr<platform::dispatch::RepeatingTimer> statsFlushTimer_;  // under statsQueueLock_

  // The channel field and its defaults entry change together.
  std::mutex defaultChannelStateMutex_;

  std::shared_ptr<platform::dispatch::Queue> networkResponseQueue_;
  platform::dispatch::OperationQueue operationQueue_;
  platform::dispatch::OperationQueue manifestDownloadQueue_;

  // Declared after the queue it answers on, so it is destroyed (and its transfers stopped) first.
  std::mutex httpSessionMutex_;
  HttpSessionFactory httpSessionFactory_;
  std::shared_ptr<HttpSession> httpSession_;
};

}  // namespace updater
