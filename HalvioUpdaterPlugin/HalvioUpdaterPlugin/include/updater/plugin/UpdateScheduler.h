// When updates happen: whether automatic updates are active, the one automatic run at a time, the
// app-ready watchdog that rolls back a bundle that never reported ready, the application's moves to
// the foreground and background, the periodic check, and the page methods of the app-ready signal,
// delay conditions and the next bundle.
//
// The automatic check-and-download run itself is still small here: it asks the service for the
// latest bundle and logs the answer; downloading and applying from it come with the scheduling work.
//
// Thread-safety: every method may be called from any thread; the run's mark sits behind its lock.
#pragma once

#include "updater/plugin/AppHealthTracker.h"
#include "updater/plugin/DelayUpdateUtils.h"
#include "updater/plugin/LaunchHousekeeping.h"
#include "updater/plugin/UpdaterContext.h"
#include "updater/plugin/UpdaterEvents.h"

#include <platform/Dispatch.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace updater::plugin {

class BundleMethods;

class UpdateScheduler {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr double downloadTimeout = 600.0;

  UpdateScheduler(UpdaterContext& context, UpdaterEvents& events, LaunchHousekeeping& housekeeping,
                  AppHealthTracker& health)
      : context_(context), events_(events), housekeeping_(housekeeping), health_(health) {}
  ~UpdateScheduler();
  // The reloads and resets the watchdog and the background install use.
  void setBundleMethods(BundleMethods* bundles) { bundles_ = bundles; }

  // Made at start-up from the logger and the native version.
  void makeDelayUpdateUtils();
  DelayUpdateUtils* delayUpdateUtils() { return delayUpdateUtils_.get(); }

  bool isAutoUpdateActive() const;
  bool isDownloadInProgress();
  void backgroundDownload();
  void checkAppReady();
  void notifyBreakingAvailableIfNeeded(const AppVersion& answer, const std::string& version);
  void reportLaunchStart();
  bool checkRecentlyInstalledOrUpdated() const;
  void appMovedToForeground();
  void appMovedToBackground();
  void checkForUpdateAfterDelay();

  // Page methods.
  void notifyAppReady(const CallPtr& call);
  void setMultiDelay(const CallPtr& call);
  void cancelDelay(const CallPtr& call);
  void isAutoUpdateEnabled(const CallPtr& call);
  void isAutoUpdateAvailable(const CallPtr& call);
  void getNextBundle(const CallPtr& call);

 private:
  bool previewInForce() const;
  bool hasServerUrl() const;
  void runAutomaticUpdate();
  void rollbackIfNotReady();

  UpdaterContext& context_;
  UpdaterEvents& events_;
  LaunchHousekeeping& housekeeping_;
  AppHealthTracker& health_;
  BundleMethods* bundles_ = nullptr;
  std::unique_ptr<DelayUpdateUtils> delayUpdateUtils_;

  std::mutex downloadLock_;
  bool downloadInProgress_ = false;
  std::optional<std::chrono::steady_clock::time_point> downloadStartTime_;

  std::mutex watchdogMutex_;
  std::shared_ptr<platform::dispatch::WorkItem> appReadyCheck_;
  std::unique_ptr<platform::dispatch::RepeatingTimer> periodicUpdateTimer_;
  bool launchStartReported_ = false;
  const std::int64_t launchStartedAtMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count();
};

}  // namespace updater::plugin
