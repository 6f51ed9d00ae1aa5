/*
 * Drives update work from the app's moves between foreground and background and from a repeating
 * timer. Coming to the foreground settles the delay conditions and starts a download if auto
 * update is active; going to the background settles them again and then lets installNext switch to
 * the bundle stored as next. The timer asks the server for a newer version and starts the same
 * download. The two move handlers must run on the main thread and the periodic check off it. A
 * preview session stops both the install and the periodic check.
 */
#include "updater/plugin/scheduling/LifecycleTriggers.h"

#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"

#include "updater/client/ServiceAddress.h"

#include <platform/NotificationCenter.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

namespace {
constexpr const char* kPreviewLine = "Preview session is active. Skipping normal auto-update work.";
}

void LifecycleTriggers::appMovedToForeground() {
  dispatch::requireMainThread("LifecycleTriggers::appMovedToForeground");
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  p_.health.markForeground(true);
  const BundleInfo current = core->getCurrentBundle();
  core->sendStats("app_moved_to_foreground", versionNameOf(current), "");
  // Must come before the timestamp is removed, since background conditions are measured from it.
  p_.delays.checkCancelDelay(CancelDelaySource::foreground);
  p_.delays.unsetBackgroundTimestamp();
  if (p_.activation.isAutoUpdateActive()) {
    if (p_.run.isDownloadInProgress()) logger.info("Download already in progress, skipping duplicate download request");
    else p_.run.backgroundDownload();
  } else {
    if (p_.activation.serverUrlConfigured()) core->sendStats("blocked_by_server_url", versionNameOf(current), "");
    logger.info("Auto update is disabled");
    // With auto update inactive no download is started here, so the ready event is sent straight
    // away.
    p_.watchdog.sendReadyToJs(current, "disabled", platform::notifications::kUpdateNothing);
  }
  p_.watchdog.checkAppReady();
}

void LifecycleTriggers::appMovedToBackground() {
  dispatch::requireMainThread("LifecycleTriggers::appMovedToBackground");
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  p_.splash.clearAutoSplashscreenTimedOut();
  // A process that ends while in the background ended cleanly.
  p_.health.markForeground(false);
  const BundleInfo current = core->getCurrentBundle();
  core->sendStats("app_moved_to_background", versionNameOf(current), "");
  core->persistStatsQueue(false);
  logger.info("Check for pending update");
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.autoSplashscreen; })) {
    const bool active = p_.activation.isAutoUpdateActive();
    if (!active)
      logger.warn(
          "autoSplashscreen is enabled but autoUpdate is disabled. Splashscreen will not be shown. Enable autoUpdate "
          "or disable autoSplashscreen.");
    // The splash screen needs both a direct update and active auto update. The other modes only
    // log why it is not shown.
    if (p_.activation.shouldUseDirectUpdate()) {
      if (active) p_.splash.showSplashscreen();
    } else {
      const std::string mode = p_.activation.directUpdateMode();
      if (mode == "false")
        logger.warn(
            "autoSplashscreen is enabled but directUpdate is not configured for immediate updates. Set directUpdate to "
            "'always' or disable autoSplashscreen.");
      else if (mode == "atInstall" || mode == "onLaunch")
        logger.info("autoSplashscreen is enabled but directUpdate is set to \"" + mode +
                    "\". This is normal. Skipping autoSplashscreen logic.");
    }
  }
  // The order matters: the start is noted first, then the conditions are checked, and installNext
  // relies on what is left. A background condition of 60000 is kept here and blocks the install;
  // after 90 s away the foreground check drops it, and the next move to the background can
  // install.
  p_.delays.noteMovedToBackground();
  p_.delays.checkCancelDelay(CancelDelaySource::background);
  installNext();
}

void LifecycleTriggers::installNext() {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  if (p_.context.previewInForce()) {
    logger.info(kPreviewLine);
    return;
  }
  // Only their presence counts here: whether they are met was decided just before.
  if (p_.delays.hasDelayConditions()) {
    logger.info("Update delayed until delay conditions met");
    return;
  }
  const BundleInfo current = core->getCurrentBundle();
  const BundleInfo next = core->getBundleInfo(p_.context.defaults().string(BundleStore::NEXT_VERSION));
  // A bundle marked as failed, or one with the version already running, is not installed; the
  // stored next version stays in place.
  if (next.isErrorStatus() || versionNameOf(next) == versionNameOf(current)) return;
  logger.info("Next bundle is: " + next.toString());
  // The bundle is set inside the switch. On failure the stored next version is left alone, so a
  // later move to the background tries again.
  if (!p_.reloader.switchWithReload([&] { return core->set(next.getId()); })) {
    logger.error("Update to bundle: " + next.toString() + " Failed!");
    return;
  }
  logger.info("Updated to bundle: " + next.toString());
  p_.context.owner().notifyListeners("set", {{"bundle", next.toJSON()}}, true);
  // Removed only after the switch has succeeded, so the same bundle is not picked up again next
  // time.
  p_.context.defaults().removeObject(BundleStore::NEXT_VERSION);
  p_.context.defaults().synchronize();
}

void LifecycleTriggers::checkForUpdateAfterDelay() {
  const std::int64_t period = p_.context.read([](const UpdaterFields& f) { return f.settings.periodCheckDelay; });
  // A period of 0 turns the periodic check off.
  if (period == 0 || !p_.activation.isAutoUpdateActive()) return;
  const std::string url = p_.context.read([](const UpdaterFields& f) { return f.updateUrl; });
  if (!isServiceAddress(url)) {
    p_.context.logger().error("Error no url or wrong format");
    return;
  }
  std::lock_guard lock(timerMutex_);
  // The address is copied into the timer, so a later change of updateUrl reaches it only when this
  // method runs again.
  periodicUpdateTimer_.armRepeating(durationOfSeconds(period), [alive = p_.context.alive(), this, url] {
    // The weak reference is locked before this is used, because the timer can fire after the
    // plugin is gone.
    auto plugin = alive.lock();
    if (!plugin) return false;
    // The request goes to a global queue, as periodicUpdateCheck refuses to run on the main
    // thread.
    dispatch::globalQueue(dispatch::QoS::Utility).async(p_.context.whileAlive([this, url] { periodicUpdateCheck(url); }));
    return true;
  });
  // Set under the same lock as the timer, so periodicUpdateInterval sees the two in step.
  periodicUpdateInterval_ = std::chrono::seconds(clampSeconds(period));
}

// Empty while the timer is not armed, even if an earlier interval is still remembered.
std::optional<std::chrono::seconds> LifecycleTriggers::periodicUpdateInterval() const {
  std::lock_guard lock(timerMutex_);
  if (!periodicUpdateTimer_.armed()) return std::nullopt;
  return periodicUpdateInterval_;
}

void LifecycleTriggers::periodicUpdateCheck(const std::string& url) {
  dispatch::requireOffMain("LifecycleTriggers::periodicUpdateCheck");
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  if (p_.context.previewInForce()) {
    logger.info(kPreviewLine);
    return;
  }
  const AppVersion answer = core->getLatest(url, std::nullopt);
  const BundleInfo current = core->getCurrentBundle();
  // Asked again because a preview may have begun while the server was answering.
  if (p_.context.previewInForce()) {
    logger.info(kPreviewLine);
    return;
  }
  // A failed answer names no version: it is no news.
  if (!answer.error.value_or("").empty() || !answer.kind.value_or("").empty() || answer.version.empty()) return;
  // Versions are compared for equality, not order: with 1.2.0 running, an answer of 1.1.0 also
  // counts as new.
  if (answer.version == versionNameOf(current)) return;
  logger.info("New version found: " + answer.version);
  if (p_.run.isDownloadInProgress()) logger.info("Download already in progress, skipping duplicate download request");
  else p_.run.backgroundDownload();
}

void LifecycleTriggers::getNextBundle(const CallPtr& call) {
  const BundleInfo next = p_.context.core()->getBundleInfo(p_.context.defaults().string(BundleStore::NEXT_VERSION));
  // Having no next bundle is a normal answer, so the call resolves without a value instead of
  // being rejected.
  if (next.isUnknown()) call->resolve();
  else call->resolve(next.toJSON());
}

}  // namespace updater::plugin
