#include "updater/plugin/UpdateScheduler.h"

#include "updater/plugin/BundleMethods.h"
#include "updater/plugin/PluginHelpers.h"

#include <runtime/BridgeViewController.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

UpdateScheduler::~UpdateScheduler() {
  std::lock_guard lock(watchdogMutex_);
  if (appReadyCheck_) appReadyCheck_->cancel();
  if (periodicUpdateTimer_) periodicUpdateTimer_->invalidate();
}

void UpdateScheduler::makeDelayUpdateUtils() {
  delayUpdateUtils_ = std::make_unique<DelayUpdateUtils>(context_.logger(),
                                                         context_.fields().currentVersionNative, context_.defaults());
}

bool UpdateScheduler::previewInForce() const {
  const auto f = context_.fields();
  return f.previewSessionEnabled || f.isLeavingPreviewForIncomingLink || context_.core()->previewSession();
}

bool UpdateScheduler::hasServerUrl() const {
  auto bridge = context_.bridge();
  auto controller = bridge ? bridge->viewController() : nullptr;
  return controller && controller->instanceDescriptor().serverURL.has_value();
}

bool UpdateScheduler::isAutoUpdateActive() const {
  if (previewInForce()) return false;
  const bool serverUrl = hasServerUrl();
  if (serverUrl) context_.logger().warn("AutoUpdate is automatic disabled when serverUrl is set.");
  const auto f = context_.fields();
  return f.settings.autoUpdate && !f.updateUrl.empty() && !serverUrl;
}

bool UpdateScheduler::isDownloadInProgress() {
  std::lock_guard lock(downloadLock_);
  if (!downloadInProgress_) return false;
  if (downloadStartTime_) {
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *downloadStartTime_).count();
    if (seconds > downloadTimeout) {
      context_.logger().warn("Download has been in progress for " + std::to_string(static_cast<long>(seconds)) +
                             " seconds, exceeding timeout of 600 seconds. Clearing stuck state.");
      downloadInProgress_ = false;
      downloadStartTime_.reset();
      return false;
    }
  }
  return true;
}

void UpdateScheduler::backgroundDownload() {
  if (previewInForce()) {
    context_.logger().info("Preview session is active. Skipping normal auto-update work.");
    return;
  }
  {
    std::lock_guard lock(downloadLock_);
    downloadInProgress_ = true;
    downloadStartTime_ = std::chrono::steady_clock::now();
  }
  if (!isValidUrl(context_.fields().updateUrl)) {
    context_.logger().error("Error no url or wrong format");
    std::lock_guard lock(downloadLock_);
    downloadInProgress_ = false;
    downloadStartTime_.reset();
    return;
  }
  dispatch::globalQueue(dispatch::QoS::Utility).async([alive = context_.alive(), this] {
    if (auto plugin = alive.lock()) runAutomaticUpdate();
  });
}

void UpdateScheduler::runAutomaticUpdate() {
  housekeeping_.waitForCleanup();
  AppVersion answer = context_.core()->getLatest(context_.fields().updateUrl);
  context_.logger().info("Automatic update check: " + answer.kind.value_or("") + " " + answer.version);
  std::lock_guard lock(downloadLock_);
  downloadInProgress_ = false;
  downloadStartTime_.reset();
}

void UpdateScheduler::checkAppReady() {
  const std::int64_t timeout = context_.fields().settings.appReadyTimeout;
  auto item = dispatch::WorkItem::make([alive = context_.alive(), this] {
    if (auto plugin = alive.lock()) rollbackIfNotReady();
  });
  {
    std::lock_guard lock(watchdogMutex_);
    if (appReadyCheck_) appReadyCheck_->cancel();
    appReadyCheck_ = item;
  }
  context_.logger().info("Wait for " + std::to_string(timeout) + " ms, then check for notifyAppReady");
  item->dispatchAfter(dispatch::mainQueue(), std::chrono::milliseconds(timeout));
}

void UpdateScheduler::rollbackIfNotReady() {
  if (!context_.fields().pendingNotifyAppReady) return;
  auto core = context_.core();
  const BundleInfo current = core->getCurrentBundle();
  if (current.isBuiltin()) {
    context_.logger().info("Built-in bundle is active. We skip the check for notifyAppReady.");
    return;
  }
  context_.logger().error("notifyAppReady was not called, roll back current bundle: " + current.toString());
  core->setBundleStatus(current.getId(), BundleStatus::ERROR);
  housekeeping_.persistLastFailedBundle(core->getBundleInfo(current.getId()));
  core->sendStats("update_fail", versionNameOf(current));
  events_.notifyListenersOnMain("updateFailed", {{"bundle", core->getBundleInfo(current.getId()).toJSON()}});
  // Off main: the reset reloads synchronously on main.
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async([alive = context_.alive(), this, current] {
    auto plugin = alive.lock();
    if (!plugin || !bundles_) return;
    bundles_->resetTo(true, false, true);
    if (context_.fields().settings.autoDeleteFailed) context_.core()->deleteBundle(current.getId(), true);
  });
}

void UpdateScheduler::notifyBreakingAvailableIfNeeded(const AppVersion& answer, const std::string& version) {
  if (!isBreakingUpdate(answer)) return;
  std::string v = version;
  if (v.empty()) v = context_.core()->getCurrentBundle().getVersion();
  if (v.empty()) v = BundleInfo::ID_BUILTIN;
  context_.owner().notifyListeners("breakingAvailable", {{"version", v}});
  context_.owner().notifyListeners("majorAvailable", {{"version", v}});
}

void UpdateScheduler::reportLaunchStart() {
  if (launchStartReported_ || context_.core()->statsUrl().empty()) return;
  launchStartReported_ = true;
  context_.core()->sendStats("app_launch_start", versionNameOf(context_.core()->getCurrentBundle()), std::nullopt,
                             std::map<std::string, std::string>{{"launch_started_at", std::to_string(launchStartedAtMs_)},
                                                                {"source", "plugin_load"}});
}

bool UpdateScheduler::checkRecentlyInstalledOrUpdated() const {
  auto stored = context_.defaults().string(LaunchHousekeeping::latestNativeBuildVersionKey);
  return !stored || *stored == "0" || *stored != context_.fields().currentBuildVersion;
}

void UpdateScheduler::appMovedToForeground() {
  health_.markForeground(true);
  auto core = context_.core();
  core->sendStats("app_moved_to_foreground");
  if (delayUpdateUtils_) delayUpdateUtils_->checkCancelDelay(DelayUpdateUtils::Source::foreground);
  if (isAutoUpdateActive()) {
    if (isDownloadInProgress()) context_.logger().info("Download already in progress, skipping duplicate download request");
    else backgroundDownload();
  } else {
    if (hasServerUrl()) core->sendStats("blocked_by_server_url");
    context_.logger().info("Auto update is disabled");
    events_.notifyRetainedOnMain("appReady", {{"bundle", core->getCurrentBundle().toJSON()}, {"status", "disabled"}});
  }
  checkAppReady();
}

void UpdateScheduler::appMovedToBackground() {
  auto core = context_.core();
  core->sendStats("app_moved_to_background");
  core->persistStatsQueue(false);
  if (delayUpdateUtils_) delayUpdateUtils_->checkCancelDelay(DelayUpdateUtils::Source::background);
  if (delayUpdateUtils_ && delayUpdateUtils_->hasConditions()) {
    context_.logger().info("Update delayed until delay conditions are met");
    return;
  }
  if (!bundles_) return;
  // Reloads wait for main; this handler runs there.
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async([alive = context_.alive(), this] {
    if (auto plugin = alive.lock()) bundles_->applyStagedBundle();
  });
}

void UpdateScheduler::checkForUpdateAfterDelay() {
  const std::int64_t period = context_.fields().settings.periodCheckDelay;
  if (period == 0 || !isAutoUpdateActive()) return;
  if (!isValidUrl(context_.fields().updateUrl)) {
    context_.logger().error("Error no url or wrong format");
    return;
  }
  auto timer = dispatch::RepeatingTimer::scheduleOnMain(std::chrono::seconds(period), [alive = context_.alive(), this] {
    auto plugin = alive.lock();
    if (!plugin) return false;
    if (!isDownloadInProgress()) backgroundDownload();
    return true;
  });
  std::lock_guard lock(watchdogMutex_);
  periodicUpdateTimer_ = std::move(timer);
}

void UpdateScheduler::notifyAppReady(const CallPtr& call) {
  housekeeping_.signalAppReady();
  context_.update([](UpdaterFields& f) { f.pendingNotifyAppReady = false; });
  auto core = context_.core();
  const BundleInfo current = core->getCurrentBundle();
  core->markBundleSuccessful(current, context_.fields().settings.autoDeletePrevious);
  const BundleInfo updated = core->getCurrentBundle();
  context_.logger().info("Current bundle loaded successfully. [notifyAppReady was called] " + updated.toString());
  call->resolve({{"bundle", updated.toJSON()}});
}

void UpdateScheduler::setMultiDelay(const CallPtr& call) {
  auto conditions = call->getArray("delayConditions");
  if (!conditions) {
    context_.logger().error("setMultiDelay called without delayCondition");
    call->reject("setMultiDelay called without delayCondition");
    return;
  }
  if (!delayUpdateUtils_ || !delayUpdateUtils_->setMultiDelay(*conditions)) {
    call->reject("Failed to delay update");
    return;
  }
  call->resolve();
}

void UpdateScheduler::cancelDelay(const CallPtr& call) {
  if (!delayUpdateUtils_) {
    call->reject("Failed to cancel delay");
    return;
  }
  delayUpdateUtils_->cancelDelay();
  call->resolve();
}

void UpdateScheduler::isAutoUpdateEnabled(const CallPtr& call) { call->resolve({{"enabled", isAutoUpdateActive()}}); }

void UpdateScheduler::isAutoUpdateAvailable(const CallPtr& call) { call->resolve({{"available", !hasServerUrl()}}); }

void UpdateScheduler::getNextBundle(const CallPtr& call) {
  const BundleInfo next = context_.core()->getBundleInfo(context_.defaults().string(BundleStore::NEXT_VERSION));
  if (next.isUnknown()) call->resolve();
  else call->resolve(next.toJSON());
}

}  // namespace updater::plugin
