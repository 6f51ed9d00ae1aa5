// When updates happen: whether automatic updates are active, the one automatic run at a time, the
// application's moves to the foreground and background, the periodic check, and the page methods
// of delay conditions and the next bundle.
//
// The automatic check-and-download run itself is still small here: it asks the service for the
// latest bundle and logs the answer; downloading and applying from it come with the scheduling work.
//
// Thread-safety: every method may be called from any thread; the run's mark sits behind its lock.
#pragma once

#include "updater/plugin/AppHealthTracker.h"
#include "updater/plugin/AppReadyWatchdog.h"
#include "updater/plugin/BundleReloader.h"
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

class UpdateScheduler {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr double downloadTimeout = 600.0;

  UpdateScheduler(UpdaterContext& context, UpdaterEvents& events, LaunchHousekeeping& housekeeping,
                  AppHealthTracker& health, AppReadyWatchdog& watchdog, BundleReloader& reloader)
      : context_(context),
        events_(events),
        housekeeping_(housekeeping),
        health_(health),
        watchdog_(watchdog),
        reloader_(reloader) {}
  ~UpdateScheduler();

  // Made at start-up from the logger and the native version.
  void makeDelayUpdateUtils();
  DelayUpdateUtils* delayUpdateUtils() { return delayUpdateUtils_.get(); }

  bool isAutoUpdateActive() const;
  bool isDownloadInProgress();
  void backgroundDownload();
  void notifyBreakingAvailableIfNeeded(const AppVersion& answer, const std::string& version);
  bool checkRecentlyInstalledOrUpdated() const;
  void appMovedToForeground();
  void appMovedToBackground();
  void checkForUpdateAfterDelay();
  // Installs the staged next bundle unless a preview or delay conditions hold it. REQUIRES: main.
  void installNext();

  // Page methods.
  void setMultiDelay(const CallPtr& call);
  void cancelDelay(const CallPtr& call);
  void isAutoUpdateEnabled(const CallPtr& call);
  void isAutoUpdateAvailable(const CallPtr& call);
  void getNextBundle(const CallPtr& call);

 private:
  bool previewInForce() const;
  bool hasServerUrl() const;
  void runAutomaticUpdate();

  UpdaterContext& context_;
  UpdaterEvents& events_;
  LaunchHousekeeping& housekeeping_;
  AppHealthTracker& health_;
  AppReadyWatchdog& watchdog_;
  BundleReloader& reloader_;
  std::unique_ptr<DelayUpdateUtils> delayUpdateUtils_;

  std::mutex downloadLock_;
  bool downloadInProgress_ = false;
  std::optional<std::chrono::steady_clock::time_point> downloadStartTime_;

  std::mutex timerMutex_;
  std::unique_ptr<platform::dispatch::RepeatingTimer> periodicUpdateTimer_;
};

}  // namespace updater::plugin
