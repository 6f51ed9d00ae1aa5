// The app-ready watchdog and the rollback of a bundle that never reports ready. A reload that
// expects "notifyAppReady", and every return to the foreground, arms the watchdog; when
// "appReadyTimeout" passes and the current bundle is still not "success", the bundle is reported
// ("updateFailed", "update_fail"), marked "error", replaced by the last good bundle (or builtin)
// and, with "autoDeleteFailed", deleted. A bundle that reported ready is never rolled back or
// deleted, and a rollback whose reset did not take leaves the still-current bundle in place.
//
// The rollback's outcome is one write of the store: the new pointers, the failed bundle's mark
// ("deleting" when it is to go) and the last failed bundle. A kill before it leaves the failed
// bundle current, and the next launch's watchdog rolls it back; a kill after it leaves the
// deletion to the next launch's clean-up. A launch that finds a rollback an earlier version left
// half done (the failed bundle marked, the page back on builtin or still on the failed bundle,
// the last good bundle still the fallback) finishes it before the page loads.
//
// It also owns the "appReady" event, the outcome of every automatic run: sent from a global queue,
// after waiting for the page's ready signal when a reload is pending, then the splash screen and
// the preview transition loader are taken away.
//
// Thread-safety: checkAppReady may be called from any thread; the check itself runs on main. The
// rollback's state sits behind one mutex, which "notifyAppReady" also takes, so a bundle is either
// marked ready or rolled back, never both.
#pragma once

#include "updater/plugin/base/RearmableTimer.h"
#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/bundles/AppReadySignal.h"
#include "updater/plugin/bundles/UpdateSplashscreen.h"
#include "updater/plugin/launch/LaunchHousekeeping.h"
#include "updater/plugin/launch/LaunchStatistics.h"

#include <runtime/PluginCall.h>

#include <platform/Dispatch.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace updater::plugin {

class AppReadyWatchdog {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  // What the rollback needs of the bundle switching: back to the last good bundle or builtin,
  // reloaded, its pointers written in one step with `alongside`; not done when the page still
  // shows what it showed.
  class Resetter {
   public:
    virtual BundleStore::Outcome reset(bool toLastSuccessful, bool usePendingBundle, bool internal,
                                       std::vector<BundleStore::Change> alongside) = 0;

   protected:
    ~Resetter() = default;
  };

  // The preview transition loader's part in a ready report (the preview sessions fill it; empty
  // slots do nothing). `reason` is "notify-app-ready" or "app-ready".
  struct TransitionHooks {
    std::function<void()> clearPreviewTransition;
    std::function<void(const std::string& reason)> hidePreviewTransitionLoader;
  };

  struct Parts {
    UpdaterContext& context;
    UpdaterEvents& events;
    AppReadySignal& signal;
    LaunchStatistics& launch;
    UpdateSplashscreen& splash;
    LaunchHousekeeping& housekeeping;
  };

  explicit AppReadyWatchdog(Parts parts) : p_(parts) {}
  AppReadyWatchdog(const AppReadyWatchdog&) = delete;
  AppReadyWatchdog& operator=(const AppReadyWatchdog&) = delete;

  // (Re)arms the watchdog: only the last armed check runs, "appReadyTimeout" after its arming.
  void checkAppReady();
  // The check itself. REQUIRES: main thread.
  void verifyAppReadyOrRollback();
  // At launch, before the first page load: finishes a rollback left half done (see above).
  void finishInterruptedRollback();
  // Reports a run's end to the page ("appReady" {bundle, status}) and to the application
  // (platform::notifications::kHalvioUpdaterAppReady with `outcome`, a kUpdate... text). A run
  // that applied a bundle whose page has not reported ready when the wait for it ends reports
  // kUpdateFailed: that bundle is being rolled back.
  void sendReadyToJs(const BundleInfo& bundle, const std::string& status, const char* outcome);

  void setTransitionHooks(TransitionHooks hooks);
  // The bundle switching the rollback resets through; its owner connects it once both are made,
  // before anything arms the watchdog. Without one, a rollback switches nothing.
  void setResetter(Resetter& resetter);

  // Page method.
  void notifyAppReady(const CallPtr& call);

 private:
  void emitAppReady(const BundleInfo& bundle, const std::string& status, const char* outcome);
  void rollBack(const BundleInfo& bundle);
  // What marks `bundle` failed: "error", or "deleting" when it is to be deleted.
  std::optional<BundleStore::Change> failedMark(const BundleInfo& bundle, bool deleting) const;
  void deleteFailedBundle(const std::string& id);
  TransitionHooks hooks() const;

  Parts p_;
  mutable std::mutex mutex_;
  RearmableTimer appReadyCheck_;
  std::optional<std::string> rollingBack_;  // the id being rolled back, while it is
  TransitionHooks hooks_;
  Resetter* resetter_ = nullptr;
};

}  // namespace updater::plugin
