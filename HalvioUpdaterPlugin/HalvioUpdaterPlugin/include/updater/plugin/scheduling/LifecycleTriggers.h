// When runs start and when a staged bundle is installed: at start-up and at each return to the
// foreground (a run, the delay conditions re-evaluated, the watchdog re-armed), at each move to the
// background (the statistics written, the splash prepared for a direct update, the staged next
// bundle installed unless a preview or delay conditions hold it), and on the periodic timer
// ("periodCheckDelay"), whose check starts a run only when the service names another version.
// Also the page method "getNextBundle".
//
// On the desktop the window drives these: iconified or hidden is the move to the background,
// restored the return to the foreground (the shell posts the notifications).
//
// Thread-safety: the handlers run on main; the periodic check runs on a utility queue. The timer
// sits behind its own mutex.
#pragma once

#include "updater/plugin/base/RearmableTimer.h"
#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/bundles/AppReadyWatchdog.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/bundles/UpdateSplashscreen.h"
#include "updater/plugin/launch/AppHealthTracker.h"
#include "updater/plugin/scheduling/AutomaticUpdateRun.h"
#include "updater/plugin/scheduling/DelayUpdateUtils.h"
#include "updater/plugin/scheduling/UpdateActivation.h"

#include <runtime/PluginCall.h>

#include <platform/Dispatch.h>

#include <chrono>
#include <memory>
#include <optional>
#include <mutex>

namespace updater::plugin {

class LifecycleTriggers {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  struct Parts {
    UpdaterContext& context;
    UpdateActivation& activation;
    AutomaticUpdateRun& run;
    DelayUpdateUtils& delays;
    UpdateSplashscreen& splash;
    AppHealthTracker& health;
    AppReadyWatchdog& watchdog;
    BundleReloader& reloader;
  };

  explicit LifecycleTriggers(Parts parts) : p_(parts) {}
  LifecycleTriggers(const LifecycleTriggers&) = delete;
  LifecycleTriggers& operator=(const LifecycleTriggers&) = delete;

  void appMovedToForeground();
  void appMovedToBackground();
  // Installs the staged next bundle unless a preview or delay conditions hold it.
  void installNext();
  // Starts the periodic timer when "periodCheckDelay" asks for one and automatic updates are on.
  void checkForUpdateAfterDelay();
  // One periodic check (off main): a run when the service names a version other than the current.
  void periodicUpdateCheck(const std::string& url);

  // The periodic timer's interval, none without a timer.
  std::optional<std::chrono::seconds> periodicUpdateInterval() const;

  // Page method.
  void getNextBundle(const CallPtr& call);

 private:
  Parts p_;
  mutable std::mutex timerMutex_;  // the timer's arming and its interval, as one
  RearmableTimer periodicUpdateTimer_;
  std::chrono::seconds periodicUpdateInterval_{0};
};

}  // namespace updater::plugin
