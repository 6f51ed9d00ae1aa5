// Launch-time bookkeeping: reports of OS and native version changes, the reset after a native
// update and the clean-up of obsolete bundles and leftovers on a thread of its own (downloads wait
// for it), the record of the last failed bundle, and the termination and memory-warning hooks.
//
// Thread-safety: every method may be called from any thread. The clean-up runs once per launch;
// `cleanupComplete` is atomic and the thread's cancellation goes through a stop source.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/launch/AppHealthTracker.h"

#include <platform/Dispatch.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

namespace updater::plugin {

class LaunchHousekeeping {
 public:
  static constexpr const char* lastFailedBundleDefaultsKey = BundleStore::LAST_FAILED_BUNDLE;
  static constexpr const char* lastVersionOsDefaultsKey = "HalvioUpdater.lastVersionOs";
  static constexpr const char* lastVersionBuildDefaultsKey = "HalvioUpdater.lastVersionBuild";
  static constexpr const char* lastVersionCodeDefaultsKey = "HalvioUpdater.lastVersionCode";
  static constexpr const char* osVersionChangedAction = "os_version_changed";
  static constexpr const char* nativeAppVersionChangedAction = "native_app_version_changed";
  static constexpr const char* latestNativeBuildVersionKey = "LatestNativeBuildVersion";

  LaunchHousekeeping(UpdaterContext& context, AppHealthTracker& health) : context_(context), health_(health) {}

  // The change that keeps `bundle` as the last failed bundle (written with the rollback's other
  // changes); none when it cannot be encoded (logged).
  std::optional<BundleStore::Change> lastFailedBundleChange(const BundleInfo& bundle);
  std::optional<BundleInfo> readLastFailedBundle();
  void appWillTerminate();
  void appDidReceiveMemoryWarning();

  void reportVersionChanges(const std::string& build, const std::string& code, const std::string& os);
  // After a native update: resets the current bundle to builtin; true when it did.
  bool checkNativeBuildChange();
  void startBundleCleanup(bool resetWhenUpdate, bool alreadyReset);
  // Blocks until the launch clean-up ended (60 s, then it is cancelled and waited for 60 s more).
  void waitForCleanup();
  bool cleanupComplete() const { return cleanupComplete_.load(); }

  // For tests: how long waitForCleanup waits each time.
  void setCleanupWaitForTesting(std::chrono::milliseconds wait) { cleanupWait_ = wait; }

 private:
  void runBundleCleanup(bool resetWhenUpdate, bool alreadyReset, std::stop_token stop);
  void storeLastVersionOs(const std::string& os);
  void storeLastVersionBuildAndCode(const std::string& build, const std::string& code);

  UpdaterContext& context_;
  AppHealthTracker& health_;
  platform::dispatch::Group cleanupGroup_;
  std::mutex cleanupLock_;
  std::atomic<bool> cleanupComplete_{false};
  std::mutex cleanupStopMutex_;
  std::stop_source cleanupStop_;
  std::chrono::milliseconds cleanupWait_{60000};
};

}  // namespace updater::plugin
