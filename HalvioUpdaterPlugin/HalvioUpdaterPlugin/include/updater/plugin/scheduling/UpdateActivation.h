// Whether automatic updates are active, and whether a run applies its bundle at once: the mode
// start-up read from "autoUpdate" and "directUpdate" ("off", "atBackground", "atInstall",
// "onLaunch", "always", "onlyDownload"), the one-time "atInstall" allowance of the first start
// after a new installation or native build, and the "onLaunch" allowance of each process. Also the
// page methods "isAutoUpdateEnabled" and "isAutoUpdateAvailable".
//
// Thread-safety: every method may be called from any thread. The "atInstall" allowance is atomic
// (spent by exactly one caller); the "onLaunch" one sits behind its own lock.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/bundles/UpdateSplashscreen.h"

#include <runtime/PluginCall.h>

#include <atomic>
#include <mutex>
#include <string>

namespace updater::plugin {

class UpdateActivation {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  UpdateActivation(UpdaterContext& context, UpdateSplashscreen& splash) : context_(context), splash_(splash) {}

  // True on a first start or after a change of native build; read before start-up writes
  // "LatestNativeBuildVersion".
  bool checkRecentlyInstalledOrUpdated() const;
  void setWasRecentlyInstalledOrUpdated(bool value) { wasRecentlyInstalledOrUpdated_ = value; }

  std::string autoUpdateMode() const;
  std::string directUpdateMode() const;
  // The mode is "off" or "onlyDownload": a found bundle is only announced.
  bool onlyAnnounces() const;

  // Whether a run started now applies its bundle at once; in "atInstall" a true answer spends the
  // one-time allowance.
  bool shouldUseDirectUpdate();
  // Spends the "onLaunch" allowance (a direct run of that mode did).
  void spendOnLaunchDirectUpdate();

  // No preview in force, automatic updates configured, an update URL, and no server URL in the
  // instance descriptor (which is warned about on every call).
  bool isAutoUpdateActive() const;
  bool serverUrlConfigured() const;

  // Page methods.
  void isAutoUpdateEnabled(const CallPtr& call);
  void isAutoUpdateAvailable(const CallPtr& call);

 private:
  UpdaterContext& context_;
  UpdateSplashscreen& splash_;
  std::atomic<bool> wasRecentlyInstalledOrUpdated_{false};
  mutable std::mutex onLaunchDirectUpdateStateLock_;
  bool onLaunchDirectUpdateUsed_ = false;
};

}  // namespace updater::plugin
