// What every component of the engine reads: the folders and build numbers fixed at start-up, the
// settings the plugin's start-up sets, and the engine's one logger.
//
// Thread-safety: every method may be called from any thread; readers see the newest value. The
// settings sit behind one mutex, the two flags are atomic. The logger is configured in place and
// never replaced, so a reference to it stays valid for the life of the settings.
#pragma once

#include "updater/EngineClock.h"
#include "updater/Logger.h"

#include <platform/Container.h>
#include <platform/UserDefaults.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace updater {

// Where the engine keeps its files and records.
struct Environment {
  std::filesystem::path libraryDir;
  std::filesystem::path cachesDir;
  // Where an archive download keeps its files before unpacking: the container's own folder for them,
  // out of the page's reach (never the page's Documents).
  std::filesystem::path documentsDir;
  // The engine's own store, never the application's (which the page reaches); must outlive the engine.
  platform::UserDefaults* defaults = nullptr;
  std::string versionCode;                     // the native build number
  std::filesystem::path builtinFolder;         // the application's own bundle ("public"); may be empty

  // The shared container's folders and build number, and the engine's own defaults store.
  // REQUIRES: platform::Container::configure() has succeeded.
  static Environment standard();
  static Environment of(const platform::Container& container, platform::UserDefaults& defaults);
};

class Settings {
 public:
  // The pauses of statistics after a batch failed for a reason that may pass: `first` after the
  // first failure, doubled after each one that follows, never beyond `longest`. The wait itself is
  // drawn between half the pause and all of it (StatisticsQueue).
  struct RetryPauses {
    std::chrono::milliseconds first{std::chrono::seconds(2)};
    std::chrono::milliseconds longest{std::chrono::minutes(5)};
  };
  // A download's transfer that stays below `bytesPerSecond` for `seconds` in a row ends with an
  // error (a service that trickles would otherwise hold its download for ever); 0 in either: never.
  struct LowSpeedLimit {
    std::int64_t bytesPerSecond = 4096;
    std::int64_t seconds = 60;
  };

  // The container names these places (platform::Container), so that its list of the engine's
  // places is the one every check uses.
  static constexpr const char* bundleDirectory = platform::Container::kBundleDirectory;
  static constexpr const char* kCacheFolderName = platform::Container::kContentCacheName;

  // Throws platform::StartupError when the library or caches folder or the defaults are missing.
  explicit Settings(Environment environment);
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // ---- fixed at construction
  const std::string& versionCode() const { return versionCode_; }
  const std::string& versionOs() const { return versionOs_; }
  const std::filesystem::path& libraryDir() const { return libraryDir_; }
  // <Caches>/drovik_downloads: the content-hash cache.
  const std::filesystem::path& cacheFolder() const { return cacheFolder_; }
  const std::filesystem::path& documentsDir() const { return documentsDir_; }
  const std::filesystem::path& builtinFolder() const { return builtinFolder_; }
  platform::UserDefaults& defaults() const { return defaults_; }
  // <Library>/NoCloud/zephra_built_snapshots
  std::filesystem::path bundlesRoot() const { return libraryDir_ / bundleDirectory; }

  Logger& logger() const { return logger_; }
  // The clocks every wait, window and calendar time of the engine is read from: the machine's,
  // unless a test where the clock is the subject gives its own.
  std::shared_ptr<const EngineClock> clock() const { return read(clock_); }
  void setClock(std::shared_ptr<const EngineClock> clock) { write(clock_, std::move(clock)); }

  // ---- set by the plugin's start-up
  int unzipPercent() const { return unzipPercent_.load(); }
  void setUnzipPercent(int percent) { unzipPercent_.store(percent); }
  bool previewSession() const { return previewSession_.load(); }
  void setPreviewSession(bool value) { previewSession_.store(value); }
  std::string versionBuild() const { return read(versionBuild_); }
  void setVersionBuild(std::string value) { write(versionBuild_, std::move(value)); }
  std::string customId() const { return read(customId_); }
  void setCustomId(std::string value) { write(customId_, std::move(value)); }
  std::string pluginVersion() const { return read(pluginVersion_); }
  void setPluginVersion(std::string value) { write(pluginVersion_, std::move(value)); }
  double timeout() const { return read(timeout_); }  // seconds
  void setTimeout(double seconds) { write(timeout_, seconds); }
  std::string statsUrl() const { return read(statsUrl_); }
  void setStatsUrl(std::string value) { write(statsUrl_, std::move(value)); }
  std::string channelUrl() const { return read(channelUrl_); }
  void setChannelUrl(std::string value) { write(channelUrl_, std::move(value)); }
  std::string defaultChannel() const { return read(defaultChannel_); }
  void setDefaultChannel(std::string value) { write(defaultChannel_, std::move(value)); }
  std::string appId() const { return read(appId_); }
  void setAppId(std::string value) { write(appId_, std::move(value)); }
  std::string deviceID() const { return read(deviceID_); }
  void setDeviceID(std::string value) { write(deviceID_, std::move(value)); }
  std::string publicKey() const { return read(publicKey_); }
  void setPublicKey(std::string value) { write(publicKey_, std::move(value)); }
  // The configured key's fingerprint, which a bundle's record names when the key verified it; empty
  // without a key and for a text that is no key. Set together with the key.
  std::string publicKeyFingerprint() const { return read(publicKeyFingerprint_); }
  void setPublicKeyFingerprint(std::string value) { write(publicKeyFingerprint_, std::move(value)); }
  std::optional<std::string> cachedKeyId() const { return read(cachedKeyId_); }
  void setCachedKeyId(std::optional<std::string> value) { write(cachedKeyId_, std::move(value)); }
  RetryPauses statsRetryPauses() const { return read(statsRetryPauses_); }
  void setStatsRetryPauses(RetryPauses pauses) { write(statsRetryPauses_, pauses); }
  LowSpeedLimit lowSpeedLimit() const { return read(lowSpeedLimit_); }
  void setLowSpeedLimit(LowSpeedLimit limit) { write(lowSpeedLimit_, limit); }
  // For tests: the blocking waits last this long instead of the one derived from the time-out.
  std::optional<double> blockingWaitOverride() const { return read(blockingWaitOverride_); }
  void setBlockingWaitOverride(std::optional<double> seconds) { write(blockingWaitOverride_, seconds); }
  // For tests: the bytes a download asks to be free (and keeps free while it writes) in place of
  // its own figure, so that a small file system stands for a device's.
  std::optional<std::int64_t> spaceNeedOverride() const { return read(spaceNeedOverride_); }
  void setSpaceNeedOverride(std::optional<std::int64_t> bytes) { write(spaceNeedOverride_, bytes); }

 private:
  template <typename T>
  T read(const T& field) const {
    std::lock_guard lock(mutex_);
    return field;
  }
  template <typename T>
  void write(T& field, T value) {
    std::lock_guard lock(mutex_);
    field = std::move(value);
  }

  const std::string versionCode_;
  const std::string versionOs_;
  const std::filesystem::path libraryDir_;
  const std::filesystem::path cacheFolder_;
  const std::filesystem::path documentsDir_;
  const std::filesystem::path builtinFolder_;
  platform::UserDefaults& defaults_;
  mutable Logger logger_;

  std::atomic<int> unzipPercent_{0};
  std::atomic<bool> previewSession_{false};

  mutable std::mutex mutex_;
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
  std::string publicKeyFingerprint_;
  std::optional<std::string> cachedKeyId_;
  std::optional<double> blockingWaitOverride_;
  std::optional<std::int64_t> spaceNeedOverride_;
  RetryPauses statsRetryPauses_;
  LowSpeedLimit lowSpeedLimit_;
  std::shared_ptr<const EngineClock> clock_ = EngineClock::machine();
};

}  // namespace updater
