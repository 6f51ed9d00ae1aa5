/*
 * Decides when to ask the server for a newer version and when to switch to a bundle that is
 * already waiting. A move to the foreground or a timer tick can lead to backgroundDownload, which
 * marks a check as running and queues runAutomaticUpdate; a move to the background leads to
 * installNext. The running mark and its start time are shared between threads under downloadLock_,
 * while timerMutex_ guards the periodic timer. Queued work and timer ticks lock the plugin's weak
 * handle before they touch this object.
 */
#include "updater/plugin/UpdateScheduler.h"

#include "updater/plugin/PluginHelpers.h"

#include <runtime/BridgeViewController.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

// The timer is stopped under timerMutex_, the lock checkForUpdateAfterDelay holds while storing
// it.
UpdateScheduler::~UpdateScheduler() {
  std::lock_guard lock(timerMutex_);
  if (periodicUpdateTimer_) periodicUpdateTimer_->invalidate();
}

// Reads currentVersionNative at the moment of the call, so the context's fields must already hold
// the native version. Until this has run, delayUpdateUtils_ is null, and the methods that use it
// test for that.
void UpdateScheduler::makeDelayUpdateUtils() {
  delayUpdateUtils_ = std::make_unique<DelayUpdateUtils>(context_.logger(),
                                                         context_.fields().currentVersionNative, context_.defaults());
}

bool UpdateScheduler::previewInForce() const { return context_.previewInForce(); }

// A missing bridge or view controller counts as having no server URL, so it does not by itself
// turn automatic updates off.
bool UpdateScheduler::hasServerUrl() const {
  auto bridge = context_.bridge();
  auto controller = bridge ? bridge->viewController() : nullptr;
  return controller && controller->instanceDescriptor().serverURL.has_value();
}

// Preview is tested first, so no warning is logged during a session. Otherwise the warning appears
// on each call while a server URL is set, even when a page merely asks through
// isAutoUpdateEnabled.
bool UpdateScheduler::isAutoUpdateActive() const {
  if (previewInForce()) return false;
  const bool serverUrl = hasServerUrl();
  if (serverUrl) context_.logger().warn("AutoUpdate is automatic disabled when serverUrl is set.");
  const auto f = context_.fields();
  return f.settings.autoUpdate && !f.updateUrl.empty() && !serverUrl;
}

// More than a query: a mark older than downloadTimeout is dropped here, so a check that never
// finishes cannot block later ones for good. Age is measured on the steady clock, which changes to
// the system time do not affect.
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

// Does not itself refuse a second run; callers ask isDownloadInProgress first.
void UpdateScheduler::backgroundDownload() {
  if (previewInForce()) {
    context_.logger().info("Preview session is active. Skipping normal auto-update work.");
    return;
  }
  {
    // The mark is set before the work is queued, so a caller that asks while the task is still
    // waiting already sees it. For the same reason the exit for a bad URL below must clear both
    // values again.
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
  // The locked plugin is held until runAutomaticUpdate returns, which keeps it alive during the
  // blocking work.
  dispatch::globalQueue(dispatch::QoS::Utility).async([alive = context_.alive(), this] {
    if (auto plugin = alive.lock()) runAutomaticUpdate();
  });
}

// Runs on the utility queue because both the wait for the launch clean-up and the request to the
// server can block. The answer is logged, then the running mark is cleared.
void UpdateScheduler::runAutomaticUpdate() {
  housekeeping_.waitForCleanup();
  AppVersion answer = context_.core()->getLatest(context_.fields().updateUrl);
  context_.logger().info("Automatic update check: " + answer.kind.value_or("") + " " + answer.version);
  std::lock_guard lock(downloadLock_);
  downloadInProgress_ = false;
  downloadStartTime_.reset();
}

// The reported version is the first non-empty one of the argument, the current bundle's version
// and ID_BUILTIN. Both events carry the same payload, so a listener to either name gets the same
// news.
void UpdateScheduler::notifyBreakingAvailableIfNeeded(const AppVersion& answer, const std::string& version) {
  if (!isBreakingUpdate(answer)) return;
  std::string v = version;
  if (v.empty()) v = context_.core()->getCurrentBundle().getVersion();
  if (v.empty()) v = BundleInfo::ID_BUILTIN;
  context_.owner().notifyListeners("breakingAvailable", {{"version", v}});
  context_.owner().notifyListeners("majorAvailable", {{"version", v}});
}

// Compares the build stored by an earlier launch with the running one: nothing stored, "0" or a
// different build gives true. It must therefore run before the current build is written under that
// key.
bool UpdateScheduler::checkRecentlyInstalledOrUpdated() const {
  auto stored = context_.defaults().string(LaunchHousekeeping::latestNativeBuildVersionKey);
  return !stored || *stored == "0" || *stored != context_.fields().currentBuildVersion;
}

// Also serves a launch, if called once the fields are filled. With automatic updates off no check
// will follow, so the page is told "disabled" at once; checkAppReady runs in either case.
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
    watchdog_.sendReadyToJs(core->getCurrentBundle(), "disabled");
  }
  watchdog_.checkAppReady();
}

void UpdateScheduler::appMovedToBackground() {
  // A process that ends while in the background ended cleanly.
  health_.markForeground(false);
  auto core = context_.core();
  core->sendStats("app_moved_to_background");
  core->persistStatsQueue(false);
  if (delayUpdateUtils_) delayUpdateUtils_->checkCancelDelay(DelayUpdateUtils::Source::background);
  installNext();
}

// The switch happens while the app is in the background, so the reload does not interrupt someone
// using the page.
void UpdateScheduler::installNext() {
  auto core = context_.core();
  auto& logger = context_.logger();
  if (previewInForce()) {
    logger.info("Preview session is active. Skipping normal auto-update work.");
    return;
  }
  if (delayUpdateUtils_ && delayUpdateUtils_->hasConditions()) {
    logger.info("Update delayed until delay conditions met");
    return;
  }
  const BundleInfo current = core->getCurrentBundle();
  const BundleInfo next = core->getBundleInfo(context_.defaults().string(BundleStore::NEXT_VERSION));
  // Version names are compared, not ids: if current and next are both "1.2.0", nothing is switched
  // even when their ids differ.
  if (next.isErrorStatus() || versionNameOf(next) == versionNameOf(current)) return;
  logger.info("Next bundle is: " + next.toString());
  if (!reloader_.switchWithReload([&] { return core->set(next.getId()); })) {
    logger.error("Update to bundle: " + next.toString() + " Failed!");
    return;
  }
  logger.info("Updated to bundle: " + next.toString());
  context_.owner().notifyListeners("set", {{"bundle", next.toJSON()}}, true);
  // Removed only after a successful switch. A failed one returns earlier and leaves the key, so
  // the next move to the background tries again.
  context_.defaults().removeObject(BundleStore::NEXT_VERSION);
  context_.defaults().synchronize();
}

// A period of 0 means no periodic checks. The period and the conditions are read once here, so a
// later settings change does not alter a timer already running.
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
    // A tick that meets a running check is skipped rather than queued; the next tick asks again.
    if (!isDownloadInProgress()) backgroundDownload();
    return true;
  });
  std::lock_guard lock(timerMutex_);
  periodicUpdateTimer_ = std::move(timer);
}

void UpdateScheduler::setMultiDelay(const CallPtr& call) {
  auto conditions = call->getArray("delayConditions");
  if (!conditions) {
    context_.logger().error("setMultiDelay called without delayCondition");
    call->reject("setMultiDelay called without delayCondition");
    return;
  }
  // A missing delayUpdateUtils_ and a refusal by it look the same to the page: both reject the
  // call.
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
  // An unknown bundle resolves with no data instead of rejecting, so a page can tell "nothing
  // waiting" from an error.
  if (next.isUnknown()) call->resolve();
  else call->resolve(next.toJSON());
}

}  // namespace updater::plugin
