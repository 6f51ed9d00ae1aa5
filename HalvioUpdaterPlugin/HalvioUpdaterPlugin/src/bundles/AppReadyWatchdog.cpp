#include "updater/plugin/bundles/AppReadyWatchdog.h"

#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"

#include <runtime/Bridge.h>
#include <runtime/PageFailures.h>

#include <platform/NotificationCenter.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

void AppReadyWatchdog::setTransitionHooks(TransitionHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

void AppReadyWatchdog::setResetter(Resetter& resetter) {
  std::lock_guard lock(mutex_);
  resetter_ = &resetter;
}

AppReadyWatchdog::TransitionHooks AppReadyWatchdog::hooks() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

void AppReadyWatchdog::checkAppReady() {
  const std::int64_t timeout = p_.context.read([](const UpdaterFields& f) { return f.settings.appReadyTimeout; });
  p_.context.logger().info("Wait for " + std::to_string(timeout) + " ms, then check for notifyAppReady");
  // The main queue's timers run on the monotonic clock.
  appReadyCheck_.arm(durationOfMilliseconds(timeout), p_.context.whileAlive([this] { verifyAppReadyOrRollback(); }));
}

void AppReadyWatchdog::verifyAppReadyOrRollback() {
  dispatch::requireMainThread("AppReadyWatchdog::verifyAppReadyOrRollback");
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  BundleInfo bundle = core->getCurrentBundle();
  if (bundle.isBuiltin()) {
    logger.info("Built-in bundle is active. We skip the check for notifyAppReady.");
    return;
  }
  if (p_.context.previewInForce()) {
    logger.info("Preview session is active. We skip the check for notifyAppReady.");
    return;
  }
  logger.info("Current bundle is: " + bundle.toString());
  {
    std::lock_guard lock(mutex_);
    // Read again under the lock "notifyAppReady" marks with, so a bundle that reported ready is
    // never rolled back.
    bundle = core->getCurrentBundle();
    if (bundle.getStatus() == plainText(BundleStatus::SUCCESS)) {
      logger.info("notifyAppReady was called. This is fine: " + bundle.toString());
      return;
    }
    rollingBack_ = bundle.getId();
  }
  rollBack(bundle);
  std::lock_guard lock(mutex_);
  rollingBack_.reset();
}

void AppReadyWatchdog::rollBack(const BundleInfo& bundle) {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  const auto settings = p_.context.read([](const UpdaterFields& f) { return f.settings; });
  // What the page did wrong is most often why it never called.
  const auto bridge = p_.context.bridge();
  const auto failure = bridge ? bridge->pageFailures()->last() : std::nullopt;
  logger.error("notifyAppReady was not called, roll back current bundle: " + bundle.toString() +
               (failure ? "; the page's last failure: it " + *failure : ""));
  logger.error("Did you forget to call 'notifyAppReady()' in your Halvio App code?");
  p_.events.notifyListenersOnMain("updateFailed", {{"bundle", bundle.toJSON()}});
  p_.housekeeping.persistLastFailedBundle(bundle);
  p_.launch.reportLaunchTimeout(bundle, settings.appReadyTimeout);
  core->sendStats("update_fail", versionNameOf(bundle), "");
  core->setBundleStatus(bundle.getId(), BundleStatus::ERROR);
  Resetter* resetter = nullptr;
  {
    std::lock_guard lock(mutex_);
    resetter = resetter_;
  }
  const bool reset = resetter && resetter->_reset(true, false, true);
  if (!settings.autoDeleteFailed) return;
  if (!reset || core->getCurrentBundleId() == bundle.getId()) {
    // The page still runs it: deleting it would take the files from under the page.
    logger.error("Rollback did not switch away from the failing bundle; it is kept: " + bundle.toString());
    return;
  }
  logger.info("Deleting failing bundle: " + bundle.toString());
  // Marked first, so the deletion is resumed after a kill.
  core->saveBundleInfo(bundle.getId(), bundle.setStatus(plainText(BundleStatus::DELETING)));
  p_.context.defaults().synchronize();
  dispatch::globalQueue(dispatch::QoS::Utility).async(
      p_.context.whileAlive([this, id = bundle.getId()] { deleteFailedBundle(id); }));
}

void AppReadyWatchdog::deleteFailedBundle(const std::string& id) {
  if (p_.context.core()->deleteBundle(id, false)) p_.context.logger().info("Failed bundle deleted: " + id);
  else p_.context.logger().error("Failed to delete failed bundle: " + id);
}

void AppReadyWatchdog::notifyAppReady(const CallPtr& call) {
  p_.signal.signal();
  auto core = p_.context.core();
  const bool autoDeletePrevious = p_.context.read([](const UpdaterFields& f) { return f.settings.autoDeletePrevious; });
  BundleInfo bundle = core->getCurrentBundle();
  bool marked = false;
  {
    std::lock_guard lock(mutex_);
    bundle = core->getCurrentBundle();
    if (rollingBack_ != bundle.getId()) {
      core->markBundleSuccessful(bundle, autoDeletePrevious);
      marked = true;
    }
  }
  if (marked) {
    p_.launch.reportLaunchReady(bundle);
    p_.context.logger().info("Current bundle loaded successfully. [notifyAppReady was called] " + bundle.toString());
  } else {
    p_.context.logger().warn("notifyAppReady came while the bundle was being rolled back: " + bundle.toString());
  }
  const TransitionHooks h = hooks();
  if (h.clearPreviewTransition) h.clearPreviewTransition();
  if (h.hidePreviewTransitionLoader) h.hidePreviewTransitionLoader("notify-app-ready");
  // The record as read before the marking.
  call->resolve({{"bundle", bundle.toJSON()}});
}

void AppReadyWatchdog::sendReadyToJs(const BundleInfo& bundle, const std::string& status) {
  p_.context.logger().info("sendReadyToJs");
  dispatch::globalQueue(dispatch::QoS::Default).async([alive = p_.context.alive(), this, bundle, status] {
    std::shared_ptr<dispatch::Semaphore> ready;
    std::int64_t timeout = 0;
    {
      auto plugin = alive.lock();
      if (!plugin) return;
      if (p_.signal.takePending()) {
        ready = p_.signal.semaphore();
        timeout = p_.context.read([](const UpdaterFields& f) { return f.settings.appReadyTimeout; });
      }
    }
    // The wait holds only the semaphore, so a plugin that goes meanwhile is not kept.
    const bool signalled = !ready || ready->waitFor(durationOfMilliseconds(timeout));
    auto plugin = alive.lock();
    if (!plugin) return;
    if (!signalled) p_.context.logger().error("Semaphore wait timed out after " + std::to_string(timeout) + "ms");
    emitAppReady(bundle, status);
  });
}

void AppReadyWatchdog::emitAppReady(const BundleInfo& bundle, const std::string& status) {
  p_.events.notifyRetainedOnMain("appReady", {{"bundle", bundle.toJSON()}, {"status", status}});
  platform::NotificationCenter::defaultCenter().post(platform::notifications::kHalvioUpdaterAppReady,
                                                     {{"status", status}});
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.autoSplashscreen; })) p_.splash.hideSplashscreen();
  const TransitionHooks h = hooks();
  if (h.hidePreviewTransitionLoader) h.hidePreviewTransitionLoader("app-ready");
}

}  // namespace updater::plugin
