/*
 * Creates the updater object and guards the state that its threads share. An Environment gathers
 * the folders, defaults and build number; make checks the required parts and passes it to the
 * constructor, which sets up the queues. Settings are read and written through common helpers,
 * callbacks are copied under one mutex and called after it is released, and the HTTP session is
 * built on first use under another.
 */
#include "updater/DrovikUpdater.h"

#include <platform/StartupError.h>

#include <sys/utsname.h>

#include <algorithm>
#include <thread>

namespace updater {
namespace {

// Reports the kernel release from uname, or an empty string if the call fails.
std::string operatingSystemVersion() {
  struct utsname name {};
  if (::uname(&name) != 0) return "";
  return name.release;
}

}  // namespace

DrovikUpdater::Environment DrovikUpdater::standardEnvironment() {
  return environmentFor(platform::Container::shared(), platform::UserDefaults::standard());
}

// The Environment holds a plain pointer to the defaults, so they must outlive it. A missing build
// number becomes an empty string.
DrovikUpdater::Environment DrovikUpdater::environmentFor(const platform::Container& container,
                                                         platform::UserDefaults& defaults) {
  return Environment{container.library(), container.caches(), container.documents(), &defaults,
                     container.appBuildNumber().value_or(""), container.builtinBundle()};
}

// The constructor dereferences defaults unchecked, so the null test must come first. An empty
// documents folder, built-in folder or version code is accepted. Shared ownership is also what
// makes weak_from_this usable in emitDownloadProgress.
std::shared_ptr<DrovikUpdater> DrovikUpdater::make(Environment environment) {
  if (environment.libraryDir.empty()) throw platform::StartupError("The application's library folder is missing");
  if (environment.cachesDir.empty()) throw platform::StartupError("The application's caches folder is missing");
  if (!environment.defaults) throw platform::StartupError("The application's user defaults are missing");
  return std::make_shared<DrovikUpdater>(Passkey{}, std::move(environment));
}

DrovikUpdater::DrovikUpdater(Passkey, Environment environment)
    : versionCode_(std::move(environment.versionCode)),
      versionOs_(operatingSystemVersion()),
      libraryDir_(std::move(environment.libraryDir)),
      cacheFolder_(environment.cachesDir / cacheFolderName),
      documentsDir_(std::move(environment.documentsDir)),
      builtinFolder_(std::move(environment.builtinFolder)),
      defaults_(*environment.defaults),
      networkResponseQueue_(platform::dispatch::makeSerialQueue("org.halvio.updater.network-response")),
      operationQueue_("org.halvio.updater.stats"),
      manifestDownloadQueue_("org.halvio.updater.manifestDownload", manifestConcurrency()) {}

// Runs shutdown while the members still exist, before their own destructors start.
DrovikUpdater::~DrovikUpdater() { shutdown(); }

// These accessors go through readSetting and writeSetting instead of touching the fields directly;
// a new setting should do the same. Getters return values, so a caller keeps its copy when the
// setting changes later.
std::shared_ptr<Logger> DrovikUpdater::logger() const { return readSetting(logger_); }
void DrovikUpdater::setLogger(std::shared_ptr<Logger> logger) { writeSetting(logger_, std::move(logger)); }
std::string DrovikUpdater::versionBuild() const { return readSetting(versionBuild_); }
void DrovikUpdater::setVersionBuild(std::string value) { writeSetting(versionBuild_, std::move(value)); }
std::string DrovikUpdater::customId() const { return readSetting(customId_); }
void DrovikUpdater::setCustomId(std::string value) { writeSetting(customId_, std::move(value)); }
std::string DrovikUpdater::pluginVersion() const { return readSetting(pluginVersion_); }
void DrovikUpdater::setPluginVersion(std::string value) { writeSetting(pluginVersion_, std::move(value)); }
double DrovikUpdater::timeout() const { return readSetting(timeout_); }
void DrovikUpdater::setTimeout(double seconds) { writeSetting(timeout_, seconds); }
std::string DrovikUpdater::statsUrl() const { return readSetting(statsUrl_); }
void DrovikUpdater::setStatsUrl(std::string value) { writeSetting(statsUrl_, std::move(value)); }
std::string DrovikUpdater::channelUrl() const { return readSetting(channelUrl_); }
void DrovikUpdater::setChannelUrl(std::string value) { writeSetting(channelUrl_, std::move(value)); }
std::string DrovikUpdater::defaultChannel() const { return readSetting(defaultChannel_); }
void DrovikUpdater::setDefaultChannel(std::string value) { writeSetting(defaultChannel_, std::move(value)); }
std::string DrovikUpdater::appId() const { return readSetting(appId_); }
void DrovikUpdater::setAppId(std::string value) { writeSetting(appId_, std::move(value)); }
std::string DrovikUpdater::deviceID() const { return readSetting(deviceID_); }
void DrovikUpdater::setDeviceID(std::string value) { writeSetting(deviceID_, std::move(value)); }
std::string DrovikUpdater::publicKey() const { return readSetting(publicKey_); }
void DrovikUpdater::setPublicKey(std::string value) { writeSetting(publicKey_, std::move(value)); }
std::optional<std::string> DrovikUpdater::cachedKeyId() const { return readSetting(cachedKeyId_); }
void DrovikUpdater::setCachedKeyId(std::optional<std::string> value) { writeSetting(cachedKeyId_, std::move(value)); }

// Callback getters return a copy made under callbackMutex_. The caller invokes that copy with the
// mutex released, so a callback may itself install or clear callbacks without deadlocking.
DrovikUpdater::BeforeDownload DrovikUpdater::beforeDownload() const {
  std::lock_guard lock(callbackMutex_);
  return beforeDownload_;
}
void DrovikUpdater::setBeforeDownload(BeforeDownload callback) {
  std::lock_guard lock(callbackMutex_);
  beforeDownload_ = std::move(callback);
}
DrovikUpdater::NotifyDownloadRaw DrovikUpdater::notifyDownloadRaw() const {
  std::lock_guard lock(callbackMutex_);
  return notifyDownloadRaw_;
}
void DrovikUpdater::setNotifyDownloadRaw(NotifyDownloadRaw callback) {
  std::lock_guard lock(callbackMutex_);
  notifyDownloadRaw_ = std::move(callback);
}
DrovikUpdater::NotifyDownload DrovikUpdater::notifyDownload() const {
  std::lock_guard lock(callbackMutex_);
  return notifyDownload_;
}
void DrovikUpdater::setNotifyDownload(NotifyDownload callback) {
  std::lock_guard lock(callbackMutex_);
  notifyDownload_ = std::move(callback);
}
DrovikUpdater::NotifyListeners DrovikUpdater::notifyListeners() const {
  std::lock_guard lock(callbackMutex_);
  return notifyListeners_;
}
void DrovikUpdater::setNotifyListeners(NotifyListeners callback) {
  std::lock_guard lock(callbackMutex_);
  notifyListeners_ = std::move(callback);
}
void DrovikUpdater::setAfterDeletingMarkHook(std::function<void(const std::string&)> hook) {
  std::lock_guard lock(callbackMutex_);
  afterDeletingMarkHook_ = std::move(hook);
}

// On the main thread the callback runs before this returns; from other threads it is queued and
// runs later.
void DrovikUpdater::emitDownloadProgress(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                                         const std::optional<BundleInfo>& bundle) {
  if (platform::dispatch::isMainThread()) {
    if (auto callback = notifyDownloadRaw()) callback(bundleId, percent, ignoreMultipleOfTen, bundle);
    return;
  }
  // The arguments are captured by value because the caller's references may be gone by the time
  // the block runs. The callback is looked up at that point, so one replaced or cleared in the
  // meantime is not called.
  platform::dispatch::mainQueue().async([weak = weak_from_this(), bundleId, percent, ignoreMultipleOfTen, bundle] {
    auto self = weak.lock();
    if (!self) return;
    if (auto callback = self->notifyDownloadRaw()) callback(bundleId, percent, ignoreMultipleOfTen, bundle);
  });
}

// Gives twice the processor count, held between 8 and 64: 0 or 2 processors give 8, 6 give 12 and
// 40 give 64. Clamping before the cast keeps a huge unsigned count from overflowing int or the
// doubling.
int DrovikUpdater::manifestConcurrencyFor(unsigned processors) {
  const int p = static_cast<int>(std::min(std::max(1u, processors), 64u));
  return std::min(64, std::max(8, 2 * p));
}

// Computed once per process, so the manifest queue and the default HTTP session share the same
// limit. hardware_concurrency may return 0, which the clamp turns into 1.
int DrovikUpdater::manifestConcurrency() {
  static const int value = manifestConcurrencyFor(std::thread::hardware_concurrency());
  return value;
}

// One mutex for the whole process, shared by all updater instances and created on the first call.
std::mutex& DrovikUpdater::rateLimitLock() {
  static std::mutex lock;
  return lock;
}

// Holding the mutex throughout makes concurrent first callers share one session. The factory runs
// with it held, so it must not call httpSession or setHttpSessionFactory on this object. The
// default session takes the user agent as it is at this moment.
std::shared_ptr<HttpSession> DrovikUpdater::httpSession() {
  std::lock_guard lock(httpSessionMutex_);
  if (!httpSession_) {
    httpSession_ = httpSessionFactory_
                       ? httpSessionFactory_(*this)
                       : std::make_shared<HttpSession>(HttpSession::Configuration{userAgent(), manifestConcurrency()});
  }
  return httpSession_;
}

// Set the factory before the first httpSession call; a session that already exists is kept.
void DrovikUpdater::setHttpSessionFactory(HttpSessionFactory factory) {
  std::lock_guard lock(httpSessionMutex_);
  httpSessionFactory_ = std::move(factory);
}

// The local shared pointer keeps the logger alive through the call even if setLogger replaces it
// meanwhile; without a logger the message is dropped.
void DrovikUpdater::log(LogLevel level, const std::string& message) const {
  if (auto current = logger()) current->log(level, message);
}

}  // namespace updater
