/*
 * Gives a freshly loaded bundle a limited time to call notifyAppReady and rolls back to another
 * bundle when it does not. checkAppReady arms the timer, and verifyAppReadyOrRollback decides when
 * it goes off; notifyAppReady marks the bundle successful. Both decide under mutex_, and
 * rollingBack_ tells a late call that the rollback has begun. The switch itself is done by the
 * resetter, which has to be set beforehand. finishInterruptedRollback repairs a rollback that a
 * killed run left half done, and sendReadyToJs waits in the background for the ready signal before
 * it announces the outcome.
 */
#include "updater/plugin/bundles/AppReadyWatchdog.h"

#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"

#include <runtime/Bridge.h>
#include <runtime/PageFailures.h>

#include <platform/NotificationCenter.h>

#include <string_view>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

void AppReadyWatchdog::setTransitionHooks(TransitionHooks hooks) {
  std::lock_guard lock(mutex_);
  hooks_ = std::move(hooks);
}

// Only the address is kept, so the resetter must outlive every rollback that may still use it.
void AppReadyWatchdog::setResetter(Resetter& resetter) {
  std::lock_guard lock(mutex_);
  resetter_ = &resetter;
}

// Hands out a copy, so the hooks run without mutex_ held and may call back into this class.
AppReadyWatchdog::TransitionHooks AppReadyWatchdog::hooks() const {
  std::lock_guard lock(mutex_);
  return hooks_;
}

// The timeout is read when the timer is armed, so a later change of the setting counts from the
// next check on. Arming again replaces the earlier check, and a bundle loaded meanwhile gets its
// full time.
void AppReadyWatchdog::checkAppReady() {
  const std::int64_t timeout = p_.context.read([](const UpdaterFields& f) { return f.settings.appReadyTimeout; });
  p_.context.logger().info("Wait for " + std::to_string(timeout) + " ms, then check for notifyAppReady");
  // The main queue's timers run on the monotonic clock.
  appReadyCheck_.arm(durationOfMilliseconds(timeout), p_.context.whileAlive([this] { verifyAppReadyOrRollback(); }));
}

// The built-in bundle has nothing to fall back to, and a preview is left alone. Otherwise a bundle
// whose status is not yet success when the timer goes off is rolled back.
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
    // Set under the same lock as the status check, so no notifyAppReady can slip in between: it
    // either marked the bundle before, or finds this id and leaves the bundle unmarked. The lock
    // is given up before rollBack, which takes mutex_ itself.
    rollingBack_ = bundle.getId();
  }
  rollBack(bundle);
  // Cleared also when the rollback failed, so a bundle that was kept can still report ready later.
  std::lock_guard lock(mutex_);
  rollingBack_.reset();
}

// Builds the change from the stored record of the bundle, not from the copy passed in, and writes
// nothing. The caller puts it into the same write as the switch.
std::optional<BundleStore::Change> AppReadyWatchdog::failedMark(const BundleInfo& bundle, bool deleting) const {
  auto core = p_.context.core();
  const std::string id = bundle.getId();
  const BundleStatus status = deleting ? BundleStatus::DELETING : BundleStatus::ERROR;
  p_.context.logger().info("Setting status for bundle [" + id + "] to " + caseName(status));
  return core->store().recordChange(core->getBundleInfo(id).setStatus(plainText(status)));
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
  p_.launch.reportLaunchTimeout(bundle, settings.appReadyTimeout);
  core->sendStats("update_fail", versionNameOf(bundle), "");
  // The pointer is copied out, so the reset, which reloads the page on the main thread, runs
  // without mutex_.
  Resetter* resetter = nullptr;
  {
    std::lock_guard lock(mutex_);
    resetter = resetter_;
  }
  // The failed bundle's mark (the deletion's first step when it is to go) and the last failed
  // bundle are written with the switch away from it, in one step.
  const auto lastFailed = p_.housekeeping.lastFailedBundleChange(bundle);
  std::vector<BundleStore::Change> alongside;
  if (auto mark = failedMark(bundle, settings.autoDeleteFailed)) alongside.push_back(*mark);
  if (lastFailed) alongside.push_back(*lastFailed);
  // Asks for the last successful bundle, not the pending one, as an internal reset: that lets it
  // go on to builtin when the last good bundle cannot be loaded. Without a resetter the empty
  // outcome is handled below like a reset that failed.
  const BundleStore::Outcome reset = resetter ? resetter->reset(true, false, true, alongside) : BundleStore::Outcome{};
  // The store has just refused a write, so no mark is tried either.
  if (reset.notWritten) {
    logger.error("The rollback could not be written (" + *reset.notWritten + "); the failing bundle stays: " +
                 bundle.toString());
    return;
  }
  if (!reset || core->getCurrentBundleId() == bundle.getId()) {
    // The page still runs it: it is marked failed, and deleting it would take the files from under
    // the page.
    std::vector<BundleStore::Change> marks;
    // Marked with false, thus ERROR and not DELETING: with the deletion mark, the launch's
    // clean-up would remove a bundle that is still in use.
    if (auto mark = failedMark(bundle, false)) marks.push_back(*mark);
    if (lastFailed) marks.push_back(*lastFailed);
    core->commit(std::move(marks));
    if (settings.autoDeleteFailed)
      logger.error("Rollback did not switch away from the failing bundle; it is kept: " + bundle.toString());
    return;
  }
  if (!settings.autoDeleteFailed) return;
  logger.info("Deleting failing bundle: " + bundle.toString());
  // The files are removed off the main thread and only after the page has left them. The id is
  // copied, because the bundle is only a reference to the caller's variable.
  dispatch::globalQueue(dispatch::QoS::Utility).async(
      p_.context.whileAlive([this, id = bundle.getId()] { deleteFailedBundle(id); }));
}

void AppReadyWatchdog::finishInterruptedRollback() {
  auto core = p_.context.core();
  auto& logger = p_.context.logger();
  const auto failed = p_.housekeeping.readLastFailedBundle();
  if (!failed || failed->isUnknown() || failed->isBuiltin()) return;
  // A preview has a fallback of its own, so the store is left as it stands while one is in force
  // or recorded.
  if (p_.context.previewInForce() || core->getPreviewFallbackBundle()) return;
  const BundleInfo fallback = core->getFallbackBundle();
  const std::string current = core->getCurrentBundleId();
  // The last failed bundle is a copy saved earlier; whether it was marked has to come from the
  // store's own record.
  const BundleInfo record = core->getBundleInfo(failed->getId());
  const bool marked = record.isErrorStatus() || record.isDeleting() || record.isDeleted();
  // The failed bundle marked, and the page left on builtin by a reset written before the switch
  // to the last good bundle, or still on the failed bundle; the last good bundle is still the
  // fallback. No finished rollback leaves that: it makes the fallback builtin.
  const bool halfDone = marked && (current == BundleInfo::ID_BUILTIN || current == failed->getId());
  // The fallback has to be a different, successful bundle whose files exist. Say A failed and is
  // marked, builtin is current and B is the successful fallback: the store is switched to B. If
  // B's files are gone, nothing changes.
  if (!halfDone || fallback.isBuiltin() || fallback.getId() == failed->getId() ||
      fallback.getStatus() != plainText(BundleStatus::SUCCESS) || !core->bundleExists(fallback.getId()))
    return;
  logger.warn("Finishing a rollback an earlier run left half done: back to " + fallback.toString() +
              " from the failed " + failed->toString());
  const bool deleteFailed = p_.context.read([](const UpdaterFields& f) { return f.settings.autoDeleteFailed; });
  std::vector<BundleStore::Change> alongside;
  // Deleted by the launch's clean-up, which resumes every marked deletion.
  if (deleteFailed && !record.isDeleted() && (core->hasBundleInfo(failed->getId())))
    if (auto mark = failedMark(record, true)) alongside.push_back(*mark);
  // Switches the store only; no page is reloaded here.
  if (!core->resetTo(fallback.getId(), std::move(alongside)))
    logger.error("Could not finish the rollback; the launch goes on as the store stands");
}

void AppReadyWatchdog::deleteFailedBundle(const std::string& id) {
  if (p_.context.core()->deleteBundle(id, false)) p_.context.logger().info("Failed bundle deleted: " + id);
  else p_.context.logger().error("Failed to delete failed bundle: " + id);
}

void AppReadyWatchdog::notifyAppReady(const CallPtr& call) {
  // Signalled before anything else, so a waiting sendReadyToJs goes on even if the marking below
  // fails or is skipped.
  p_.signal.signal();
  auto core = p_.context.core();
  const bool autoDeletePrevious = p_.context.read([](const UpdaterFields& f) { return f.settings.autoDeletePrevious; });
  BundleInfo bundle = core->getCurrentBundle();
  bool marked = false;
  BundleStore::Outcome outcome;
  {
    std::lock_guard lock(mutex_);
    // Read again under the lock, since the current bundle may have changed while this call waited
    // for a rollback to take or leave mutex_.
    bundle = core->getCurrentBundle();
    // With no rollback under way rollingBack_ is empty and differs from any id, so the bundle is
    // marked.
    if (rollingBack_ != bundle.getId()) {
      outcome = core->markBundleSuccessful(bundle, autoDeletePrevious);
      marked = true;
    }
  }
  if (marked && outcome) {
    p_.launch.reportLaunchReady(bundle);
    p_.context.logger().info("Current bundle loaded successfully. [notifyAppReady was called] " + bundle.toString());
  } else if (marked) {
    p_.context.logger().error("The ready bundle could not be recorded: " + bundle.toString());
  } else {
    p_.context.logger().warn("notifyAppReady came while the bundle was being rolled back: " + bundle.toString());
  }
  // The preview hooks run in all three cases, so a loader does not stay on screen because the
  // marking failed.
  const TransitionHooks h = hooks();
  if (h.clearPreviewTransition) h.clearPreviewTransition();
  if (h.hidePreviewTransitionLoader) h.hidePreviewTransitionLoader("notify-app-ready");
  // Only a failed write rejects the call. One that came during a rollback still resolves, with the
  // bundle it found.
  if (outcome.notWritten) {
    call->reject(BundleStore::kNotWrittenMessage + *outcome.notWritten);
    return;
  }
  // The record as read before the marking.
  call->resolve({{"bundle", bundle.toJSON()}});
}

// Waits on a background queue, so neither the caller nor the main thread is held up. The outcome
// is captured as a bare pointer and read after the wait, so it must point to text that lives that
// long, such as a constant.
void AppReadyWatchdog::sendReadyToJs(const BundleInfo& bundle, const std::string& status, const char* outcome) {
  p_.context.logger().info("sendReadyToJs");
  dispatch::globalQueue(dispatch::QoS::Default).async([alive = p_.context.alive(), this, bundle, status, outcome] {
    std::shared_ptr<dispatch::Semaphore> ready;
    std::int64_t timeout = 0;
    {
      auto plugin = alive.lock();
      if (!plugin) return;
      // A wait is due only if a reload left the signal pending. Otherwise the semaphore stays null
      // and the announcement goes out at once.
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
    // Only an applied update turns into a failed one when the signal does not come in time; any
    // other outcome is passed on unchanged.
    const bool applied = std::string_view(outcome) == platform::notifications::kUpdateApplied;
    emitAppReady(bundle, status, applied && !signalled ? platform::notifications::kUpdateFailed : outcome);
  });
}

void AppReadyWatchdog::emitAppReady(const BundleInfo& bundle, const std::string& status, const char* outcome) {
  p_.events.notifyRetainedOnMain("appReady", {{"bundle", bundle.toJSON()}, {"status", status}});
  platform::NotificationCenter::defaultCenter().post(platform::notifications::kHalvioUpdaterAppReady,
                                                     {{"status", status}, {"outcome", outcome}});
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.autoSplashscreen; })) p_.splash.hideSplashscreen();
  const TransitionHooks h = hooks();
  if (h.hidePreviewTransitionLoader) h.hidePreviewTransitionLoader("app-ready");
}

}  // namespace updater::plugin
