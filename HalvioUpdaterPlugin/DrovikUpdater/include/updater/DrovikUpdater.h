// The update engine's face: the operations the plugin calls, each handed to the component that
// owns it. The plugin owns one.
//
//   Settings          folders, build numbers, the settings start-up sets, the logger (Settings.h)
//   Callbacks         progress, events and the before-download hook for the owner (Callbacks.h)
//   BundleStore       records, pointers, switching, deletion and clean-up (store/BundleStore.h)
//   ServiceClient     requests, transport, rate limits, queries, channels (client/ServiceClient.h)
//   StatisticsQueue   batched statistics and the pending-statistics file (client/StatisticsQueue.h)
//   BundleDownloader  archive and manifest downloads (download/BundleDownloader.h)
//
// Each component has its own state and lock; the face has none. Dependencies run one way, in the
// order above; the store reports its statistics through a slot that holds the queue weakly.
//
// Thread-safety: every method may be called from any thread, with the restrictions its component
// states (the blocking service and download operations never on main).
//
// Ownership: make() returns the only owner the engine needs; queued work holds its component
// weakly. The callback slots store the functions as given, so a caller that owns the core must
// capture itself weakly (or through a token it controls), or it keeps itself alive.
#pragma once

#include "updater/Callbacks.h"
#include "updater/Settings.h"
#include "updater/client/ServiceClient.h"
#include "updater/client/StatisticsQueue.h"
#include "updater/download/BundleDownloader.h"
#include "updater/store/BundleStore.h"

#include <future>
#include <memory>

namespace updater {

// Nearly every member below is an inline forward to one component, so a change of behaviour
// belongs in that component, not here. Two do a little more: set() given a record passes on only
// its id, and shutdown() also waits for the transfer library. Results come back as the component
// gives them, and exceptions pass through, since nothing here catches.
class DrovikUpdater {
  // Only make() constructs, so the core is always owned by a shared_ptr.
  struct Passkey {
    // Explicit, so that a bare {} does not convert to a Passkey. Without it, code outside the
    // class could call the public constructor with {} and never have to name the private type.
    explicit Passkey() = default;
  };

 public:
  using Environment = updater::Environment;
  using QueuedStatsEvent = StatisticsQueue::QueuedStatsEvent;
  using RequestResult = ServiceClient::RequestResult;
  using DownloadRequestResult = ServiceClient::DownloadRequestResult;
  using RateLimitResult = ServiceClient::RateLimitResult;
  using NotifyDownloadRaw = Callbacks::NotifyDownloadRaw;
  using NotifyDownload = Callbacks::NotifyDownload;
  using NotifyListeners = Callbacks::NotifyListeners;
  using BeforeDownload = Callbacks::BeforeDownload;

  // Throws platform::StartupError when the library or caches folder is missing from `environment`.
  static std::shared_ptr<DrovikUpdater> make(Environment environment = Environment::standard());
  // Public because std::make_shared and its like construct from outside the class. The Passkey
  // argument is what keeps other callers out, as they cannot name its type.
  DrovikUpdater(Passkey, Environment environment);
  // Writes pending statistics (shutdown).
  ~DrovikUpdater();
  // A copy would share the same components through the shared pointers, and the destructor of
  // whichever copy went first would write the pending statistics while the other was still in use.
  // Declaring these also means that no move operations are generated.
  DrovikUpdater(const DrovikUpdater&) = delete;
  DrovikUpdater& operator=(const DrovikUpdater&) = delete;

  // The accessors are const yet hand out mutable references, because a const shared_ptr does not
  // make its target const. A const DrovikUpdater therefore still lets its holder change settings
  // or bundles. The references do not keep the component alive, so the caller must hold the core
  // for as long as it uses one.
  Settings& settings() const { return *settings_; }
  Callbacks& callbacks() const { return *callbacks_; }
  BundleStore& store() const { return *store_; }
  ServiceClient& client() const { return *client_; }
  StatisticsQueue& statistics() const { return *statistics_; }
  BundleDownloader& downloader() const { return *downloader_; }

  // ---- settings
  Logger& logger() const { return settings_->logger(); }
  // This and the next few getters return references into the settings, which are valid only while
  // the settings live. Copy the value if it has to outlast the core.
  const std::string& versionCode() const { return settings_->versionCode(); }
  const std::string& versionOs() const { return settings_->versionOs(); }
  const std::filesystem::path& libraryDir() const { return settings_->libraryDir(); }
  const std::filesystem::path& cacheFolder() const { return settings_->cacheFolder(); }
  const std::filesystem::path& documentsDir() const { return settings_->documentsDir(); }
  const std::filesystem::path& builtinFolder() const { return settings_->builtinFolder(); }
  platform::UserDefaults& defaults() const { return settings_->defaults(); }
  std::filesystem::path bundlesRoot() const { return settings_->bundlesRoot(); }
  int unzipPercent() const { return settings_->unzipPercent(); }
  void setUnzipPercent(int percent) { settings_->setUnzipPercent(percent); }
  bool previewSession() const { return settings_->previewSession(); }
  void setPreviewSession(bool value) { settings_->setPreviewSession(value); }
  // Returned by value, as are the other texts that have a setter here: the caller's copy stays as
  // it was when another thread sets a new value. Turning such a getter into one that returns a
  // reference would lose that.
  std::string versionBuild() const { return settings_->versionBuild(); }
  void setVersionBuild(std::string value) { settings_->setVersionBuild(std::move(value)); }
  std::string customId() const { return settings_->customId(); }
  void setCustomId(std::string value) { settings_->setCustomId(std::move(value)); }
  std::string pluginVersion() const { return settings_->pluginVersion(); }
  void setPluginVersion(std::string value) { settings_->setPluginVersion(std::move(value)); }
  // A double, so a fraction of a second can be given: 1.5 is one and a half seconds. The unit
  // differs from DeviceIdHelper::kStartUpWait, which counts milliseconds, so that wait would be
  // 1.0 here.
  double timeout() const { return settings_->timeout(); }
  void setTimeout(double seconds) { settings_->setTimeout(seconds); }
  std::string statsUrl() const { return settings_->statsUrl(); }
  void setStatsUrl(std::string value) { settings_->setStatsUrl(std::move(value)); }
  std::string channelUrl() const { return settings_->channelUrl(); }
  void setChannelUrl(std::string value) { settings_->setChannelUrl(std::move(value)); }
  std::string defaultChannel() const { return settings_->defaultChannel(); }
  void setDefaultChannel(std::string value) { settings_->setDefaultChannel(std::move(value)); }
  std::string appId() const { return settings_->appId(); }
  void setAppId(std::string value) { settings_->setAppId(std::move(value)); }
  std::string deviceID() const { return settings_->deviceID(); }
  void setDeviceID(std::string value) { settings_->setDeviceID(std::move(value)); }
  // There is no setter beside this one. A key is configured through configurePublicKey, which goes
  // to the downloader.
  std::string publicKey() const { return settings_->publicKey(); }
  std::optional<std::string> cachedKeyId() const { return settings_->cachedKeyId(); }
  void setCachedKeyId(std::optional<std::string> value) { settings_->setCachedKeyId(std::move(value)); }

  // ---- callback slots
  BeforeDownload beforeDownload() const { return callbacks_->beforeDownload(); }
  // Setting a slot does not wait for calls in progress. A thread that copied the old function out
  // just before may still run it after this returns, so what it captures must bear a late call.
  // The old function is destroyed while the slots' mutex is held, so nothing it captures may use
  // the slots from its destructor. This holds for all four slots.
  void setBeforeDownload(BeforeDownload callback) { callbacks_->setBeforeDownload(std::move(callback)); }
  // Gives a copy of the slot, which is empty when nothing was set. Test it before calling, since
  // calling an empty std::function throws std::bad_function_call.
  NotifyDownloadRaw notifyDownloadRaw() const { return callbacks_->notifyDownloadRaw(); }
  void setNotifyDownloadRaw(NotifyDownloadRaw callback) { callbacks_->setNotifyDownloadRaw(std::move(callback)); }
  NotifyDownload notifyDownload() const { return callbacks_->notifyDownload(); }
  void setNotifyDownload(NotifyDownload callback) { callbacks_->setNotifyDownload(std::move(callback)); }
  NotifyListeners notifyListeners() const { return callbacks_->notifyListeners(); }
  void setNotifyListeners(NotifyListeners callback) { callbacks_->setNotifyListeners(std::move(callback)); }
  void emitDownloadProgress(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                            const std::optional<BundleInfo>& bundle) {
    // On the main thread the callback has already run when this returns. From another thread it
    // may not have, so the caller must not rely on its effects, and a function set in the meantime
    // is the one that gets the report.
    callbacks_->emitDownloadProgress(bundleId, percent, ignoreMultipleOfTen, bundle);
  }

  // ---- requests, transport and queries
  std::shared_ptr<HttpSession> httpSession() { return client_->httpSession(); }
  platform::dispatch::Queue& networkResponseQueue() const { return client_->networkResponseQueue(); }
  std::string userAgent() const { return client_->userAgent(); }
  // The result may be empty, so test it before use. The body is an ordered_json, which keeps its
  // keys in the order they were inserted; the plain nlohmann::json of the event payloads sorts
  // them, and converting through it would lose the order.
  std::optional<HttpRequest> buildRequest(const std::string& url, const std::string& method,
                                          const std::optional<nlohmann::ordered_json>& body) const {
    return client_->buildRequest(url, method, body);
  }
  // Changes the request in place. The two blocking calls below take theirs as const, so the
  // timeout has to be applied before the request is handed to them.
  void applyRequestTimeout(HttpRequest& request) const { client_->applyRequestTimeout(request); }
  RequestResult performRequestBlocking(const HttpRequest& request, const std::string& label) {
    return client_->performRequestBlocking(request, label);
  }
  // The file comes after the progress function, so a caller that names a file must pass a progress
  // argument too, {} when it wants no reports.
  DownloadRequestResult performDownloadBlocking(const HttpRequest& request, const std::string& label,
                                                HttpSession::Progress progress = {},
                                                const std::optional<std::filesystem::path>& file = std::nullopt) {
    return client_->performDownloadBlocking(request, label, std::move(progress), file);
  }
  InfoObject buildInfoObject(const std::optional<std::string>& appId = std::nullopt) const {
    return client_->buildInfoObject(appId);
  }
  // An absent channel or app id is passed on as absent. This layer does not fill in
  // defaultChannel() or appId() for it.
  AppVersion getLatest(const std::string& url, const std::optional<std::string>& channel = std::nullopt,
                       const std::optional<std::string>& appId = std::nullopt) {
    return client_->getLatest(url, channel, appId);
  }
  nlohmann::ordered_json getBundleDownloadSize(const std::string& updateUrl, const std::optional<std::string>& version,
                                               const std::vector<ManifestEntry>& entries) {
    return client_->getBundleDownloadSize(updateUrl, version, entries);
  }
  // Each of the three arguments may be absent, so an attempt that ended without a response can go
  // through the same call as one that has a status and a body.
  RateLimitResult handleRateLimit(std::optional<int> status, const std::optional<std::string>& body,
                                  const std::optional<HttpResponse>& response) {
    return client_->handleRateLimit(status, body, response);
  }

  // ---- channels
  SetChannel setChannel(const std::string& channel, const std::string& defaultsKey, bool allowSetDefaultChannel,
                        const std::string& configDefaultChannel) {
    // Three of the four arguments are plain strings, so the compiler does not notice when the
    // defaults key and the configured default channel are swapped. unsetChannel takes the same
    // two, key first.
    return client_->setChannel(channel, defaultsKey, allowSetDefaultChannel, configDefaultChannel);
  }
  GetChannel getChannel(const std::string& defaultsKey) { return client_->getChannel(defaultsKey); }
  ListChannels listChannels() { return client_->listChannels(); }
  SetChannel unsetChannel(const std::string& defaultsKey, const std::string& configDefaultChannel) {
    return client_->unsetChannel(defaultsKey, configDefaultChannel);
  }
  void syncDefaultChannel(const std::optional<std::string>& channel, const std::optional<std::string>& defaultsKey) {
    client_->syncDefaultChannel(channel, defaultsKey);
  }

  // ---- statistics
  void sendStats(const std::string& action, const std::optional<std::string>& versionName = std::nullopt,
                 const std::optional<std::string>& oldVersionName = std::nullopt,
                 const std::optional<std::map<std::string, std::string>>& metadata = std::nullopt,
                 std::function<void()> onSent = nullptr) {
    statistics_->sendStats(action, versionName, oldVersionName, metadata, std::move(onSent));
  }
  // Not silenced by a preview session: for what belongs to the live application.
  void sendStatsDuringPreview(const std::string& action, const std::optional<std::string>& versionName,
                              const std::optional<std::string>& oldVersionName,
                              const std::optional<std::map<std::string, std::string>>& metadata = std::nullopt) {
    // Unlike sendStats, this takes no onSent function, so a caller that must act once the event
    // has gone cannot learn it from this call.
    statistics_->sendStatsDuringPreview(action, versionName, oldVersionName, metadata);
  }
  // This and inFlightStats() return copies made by two separate calls. An event that moves from
  // the queue into flight between them shows up twice when the queue is read first, and not at all
  // when it is read second, so do not add the two up for an exact count.
  std::vector<QueuedStatsEvent> queuedStats() const { return statistics_->queuedStats(); }
  std::vector<QueuedStatsEvent> inFlightStats() const { return statistics_->inFlightStats(); }
  bool statsStopped() const { return statistics_->statsStopped(); }
  std::filesystem::path pendingStatsFile() const { return statistics_->pendingStatsFile(); }
  void restorePendingStats() { statistics_->restorePendingStats(); }
  void persistStatsQueue(bool force) { statistics_->persistStatsQueue(force); }
  void scheduleStatsFlush() { statistics_->scheduleStatsFlush(); }
  bool hasStatsFlushTimer() const { return statistics_->hasStatsFlushTimer(); }
  void flushStats() { statistics_->flushStats(); }
  void requeueInFlight(const std::vector<QueuedStatsEvent>& inFlight) { statistics_->requeueInFlight(inFlight); }
  // Also waits for the start of the transfer library, which must not still be running
  // while a process that made a core and ends soon after tears it down.
  void shutdown() {
    statistics_->shutdown();
    // Has no time limit, so the caller is held until the start has finished. wait() does not
    // rethrow an exception stored by the start, as get() would, and it leaves the future usable,
    // so a second shutdown() can wait on it again.
    librariesReady_.wait();
  }

  // ---- records and pointers
  BundleInfo getBundleInfo(const std::optional<std::string>& id) const { return store_->getBundleInfo(id); }
  bool saveBundleInfo(const std::string& id, const std::optional<BundleInfo>& info) {
    return store_->saveBundleInfo(id, info);
  }
  // The Outcome returned here, and by the other changes to records and pointers, is passed on
  // without being looked at. Whatever it reports is for the caller to act on.
  BundleStore::Outcome setBundleStatus(const std::string& id, BundleStatus status) {
    return store_->setBundleStatus(id, status);
  }
  // getBundleInfo returns a plain BundleInfo, so its type cannot say that no record was found. Ask
  // here when that matters; getBundleInfoByVersion and getBundleDirectory show absence by an empty
  // optional instead.
  bool hasBundleInfo(const std::string& id) const { return store_->hasBundleInfo(id); }
  std::vector<BundleInfo> listBundles(bool raw = false) const { return store_->listBundles(raw); }
  std::optional<BundleInfo> getBundleInfoByVersion(const std::string& version) const {
    return store_->getBundleInfoByVersion(version);
  }
  std::optional<std::filesystem::path> getBundleDirectory(const std::string& id) const {
    return store_->getBundleDirectory(id);
  }
  bool bundleExists(const std::string& id) const { return store_->bundleExists(id); }
  BundleStore::Outcome setError(const BundleInfo& bundle) { return store_->setError(bundle); }
  bool discardRefusedBundle(const std::string& id) { return store_->discardRefusedBundle(id); }
  // The pointers are set by different things: the current bundle by a path, the fallback by a
  // record, the next and the preview fallback by an id. Path and id are both strings, so the
  // compiler does not catch one passed for the other.
  BundleStore::Outcome setCurrentBundlePath(const std::string& path) { return store_->setCurrentBundlePath(path); }
  std::string getCurrentBundleId() const { return store_->getCurrentBundleId(); }
  BundleInfo getCurrentBundle() const { return store_->getCurrentBundle(); }
  bool isUsingBuiltin() const { return store_->isUsingBuiltin(); }
  BundleInfo getFallbackBundle() const { return store_->getFallbackBundle(); }
  BundleStore::Outcome setFallbackBundle(const std::optional<BundleInfo>& bundle) {
    return store_->setFallbackBundle(bundle);
  }
  BundleInfo getNextBundle() const { return store_->getNextBundle(); }
  BundleStore::Outcome setNextBundle(const std::optional<std::string>& id) { return store_->setNextBundle(id); }
  std::optional<BundleInfo> getPreviewFallbackBundle() { return store_->getPreviewFallbackBundle(); }
  BundleStore::Outcome setPreviewFallbackBundle(const std::optional<std::string>& id) {
    return store_->setPreviewFallbackBundle(id);
  }

  // ---- switching and state
  BundleStore::Outcome set(const std::string& id) { return store_->set(id); }
  // Only the id goes on. Other fields changed in the caller's copy of the record do not reach the
  // store this way, while switchToBundle and applyBundleForPreview hand over the whole record.
  BundleStore::Outcome set(const BundleInfo& bundle) { return store_->set(bundle.getId()); }
  BundleStore::Outcome switchToBundle(const BundleInfo& bundle) { return store_->switchToBundle(bundle); }
  BundleStore::Outcome applyBundleForPreview(const BundleInfo& bundle) { return store_->applyBundleForPreview(bundle); }
  // The extra changes travel with the reset in one call to the store, instead of through a
  // commit() of their own before or after it. They are moved on, so the list belongs to the store
  // from here.
  BundleStore::Outcome resetTo(const std::string& id, std::vector<BundleStore::Change> alongside = {}) {
    return store_->resetTo(id, std::move(alongside));
  }
  // The old version name is the caller's to supply. Read it before switching, because afterwards
  // getCurrentBundle() speaks of the new bundle. The same goes for sendResetStats.
  void sendSetStats(const BundleInfo& bundle, const std::string& oldVersionName) {
    store_->sendSetStats(bundle, oldVersionName);
  }
  BundleStateSnapshot snapshotBundleState() const { return store_->snapshotBundleState(); }
  // Take the snapshot before the first change that may have to be undone. It is passed as const,
  // so the same one can be restored again.
  BundleStore::Outcome restoreBundleState(const BundleStateSnapshot& snapshot) {
    return store_->restoreBundleState(snapshot);
  }
  BundleStore::Outcome resetBundleState() { return store_->resetBundleState(); }
  BundleStore::Outcome reset(bool isInternal = false) { return store_->reset(isInternal); }
  void sendResetStats(const std::string& oldVersionName, bool isInternal) {
    store_->sendResetStats(oldVersionName, isInternal);
  }
  void markUnshownAutoDownload(const std::string& id) { store_->markUnshownAutoDownload(id); }
  // A default-made stop_token has no stop source behind it, so stop_requested() stays false and a
  // call without a token cannot be asked to end early. Pass a real token where shutdown must be
  // able to interrupt the work. The clean-up methods below have the same default.
  void retireUnshownAutoDownloads(std::stop_token stop = {}) { store_->retireUnshownAutoDownloads(stop); }
  BundleStore::Outcome markBundleSuccessful(const BundleInfo& bundle, bool autoDeletePrevious) {
    return store_->markBundleSuccessful(bundle, autoDeletePrevious);
  }
  void verifyCurrentBundle() { store_->verifyCurrentBundle(); }
  void judgeRecordsFromBeforeVerification() { store_->judgeRecordsFromBeforeVerification(); }
  void noteVerifiedByConfiguredKey(const std::string& id) { store_->noteVerifiedByConfiguredKey(id); }
  std::optional<std::string> whyNotVerified(const BundleInfo& bundle) const { return store_->whyNotVerified(bundle); }

  // ---- deletion and clean-up
  BundleStore::Outcome deleteBundle(const std::string& id, bool removeInfo = true) {
    return store_->deleteBundle(id, removeInfo);
  }
  BundleStore::Outcome commit(std::vector<BundleStore::Change> changes) { return store_->commit(std::move(changes)); }
  std::optional<std::string> awaitWritten() const { return store_->awaitWritten(); }
  std::set<std::string> readPendingDeleteIds() const { return store_->readPendingDeleteIds(); }
  void addPendingDeleteId(const std::string& id) { store_->addPendingDeleteId(id); }
  void removePendingDeleteId(const std::string& id) { store_->removePendingDeleteId(id); }
  void drainPendingDeletes(std::stop_token stop = {}) { store_->drainPendingDeletes(stop); }
  void dropUnfinishedDownloads(std::stop_token stop = {}) { store_->dropUnfinishedDownloads(stop); }
  void boundFailedRecords(std::stop_token stop = {}) { store_->boundFailedRecords(stop); }
  void cleanupDeltaCache(std::stop_token stop = {}) { store_->cleanupDeltaCache(stop); }
  std::set<std::string> bundleIdsToKeep() { return store_->bundleIdsToKeep(); }
  // The ids to keep come from the caller, usually through bundleIdsToKeep(). That set is a copy
  // from the moment of its call, and a bundle added later is not in it, so build it just before
  // this call and do not store it.
  void cleanupDownloadDirectories(const std::set<std::string>& keep, std::stop_token stop = {}) {
    store_->cleanupDownloadDirectories(keep, stop);
  }
  // Stands with the clean-up calls but goes to the downloader, while the others in this group go
  // to the store.
  bool removeDownloadLeftovers(std::stop_token stop = {}) { return downloader_->removeDownloadLeftovers(stop); }

  // ---- bundle downloads
  BundleInfo downloadZipBundle(const std::string& url, const std::string& version, const std::string& sessionKey,
                               const ChecksumVerdict::Offer& offer, const std::optional<std::string>& link,
                               const std::optional<std::string>& comment,
                               BundleDownloader::Deadline deadline = std::nullopt) {
    // The result has no room for an error: failures arrive as exceptions such as CustomError or
    // DomainError, so the caller needs a catch. The address, version and session key are
    // neighbouring strings, and the compiler does not notice a wrong order.
    return downloader_->downloadZipBundle(url, version, sessionKey, offer, link, comment, deadline);
  }
  BundleInfo downloadManifest(const std::vector<ManifestEntry>& manifest, const std::string& version,
                              const std::string& sessionKey, const ChecksumVerdict::Offer& offer,
                              const std::optional<std::string>& link, const std::optional<std::string>& comment,
                              BundleDownloader::Deadline deadline = std::nullopt) {
    // Takes the list of entries where downloadZipBundle takes an address. The remaining arguments
    // are the same and in the same order, so a change to one signature normally belongs in both.
    return downloader_->downloadManifest(manifest, version, sessionKey, offer, link, comment, deadline);
  }
  bool bundleHoldsManifest(const std::string& id, const std::vector<ManifestEntry>& manifest) const {
    return downloader_->bundleHoldsManifest(id, manifest);
  }
  // This and the two queries after it take the session key as downloadManifest does. Give them the
  // key meant for the download, so that their answer is about the same files in the same form.
  std::vector<ManifestEntry> findMissingManifestEntries(const std::vector<ManifestEntry>& entries,
                                                        const std::string& sessionKey) const {
    return downloader_->findMissingManifestEntries(entries, sessionKey);
  }
  nlohmann::ordered_json missingFilesSummary(const std::vector<ManifestEntry>& entries,
                                             const std::string& sessionKey) const {
    return downloader_->missingFilesSummary(entries, sessionKey);
  }
  bool isManifestFileReusable(const std::optional<std::string>& fileName, const std::optional<std::string>& fileHash,
                              const std::string& sessionKey) const {
    return downloader_->isManifestFileReusable(fileName, fileHash, sessionKey);
  }
  void configurePublicKey(const std::string& text) { downloader_->configurePublicKey(text); }
  // The downloader's own queue, not a copy. It must not be used after the core and its downloader
  // are gone.
  platform::dispatch::OperationQueue& manifestDownloadQueue() { return downloader_->manifestDownloadQueue(); }

 private:
  // The pointers are const and set during construction, so any thread may read them without a
  // lock. Members are built in the order they are declared, whatever the constructor's initialiser
  // list says, and released in reverse: a component may be given those above it, but not those
  // below. Keep this order when adding one.
  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<Callbacks> callbacks_;
  const std::shared_ptr<BundleStore> store_;
  const std::shared_ptr<ServiceClient> client_;
  // Built after the store that reports to it, so the store's statistics slot can be filled only
  // once this exists.
  const std::shared_ptr<StatisticsQueue> statistics_;
  const std::shared_ptr<BundleDownloader> downloader_;
  // Must hold a valid future from construction on, as waiting on a default-made one is undefined
  // and shutdown() does not check.
  const std::shared_future<void> librariesReady_;
};

}  // namespace updater
