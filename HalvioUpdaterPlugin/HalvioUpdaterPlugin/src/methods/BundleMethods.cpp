/*
 * Answers the page's calls that stage, apply, set, mark, delete, list and reset bundles. Changes
 * go through the core or the reloader and come back as an Outcome, whose notWritten reason is
 * looked at first so that a failed write is not told as a missing bundle. Switching the shown
 * bundle runs inside switchWithReload, and listeners hear of it only after that succeeds. A plain
 * reload first applies a staged bundle if one may be applied.
 */
#include "updater/plugin/methods/BundleMethods.h"

#include "updater/plugin/base/PluginHelpers.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

BundleInfo BundleMethods::nextRecord() const { return recordOf(context_.defaults().string(BundleStore::NEXT_VERSION)); }

// A null value drops the key, so no bundle is staged afterwards.
BundleStore::Outcome BundleMethods::clearNextPointer() {
  return context_.core()->commit({{BundleStore::NEXT_VERSION, nullptr}});
}

void BundleMethods::rejectNotWritten(const CallPtr& call, const std::string& reason) {
  call->reject(BundleStore::kNotWrittenMessage + reason);
}

// A preview must not be replaced by a staged bundle, so the plugin's own flags and the core's
// session are both asked. A bundle with an error status is held back, and one that is already
// current leaves nothing to apply.
bool BundleMethods::mayApplyStaged(const BundleInfo& current, const BundleInfo& next) const {
  const auto f = context_.fields();
  return !f.previewSessionEnabled && !f.isLeavingPreviewForIncomingLink && !context_.core()->previewSession() &&
         !next.isErrorStatus() && next.getId() != current.getId();
}

BundleStore::Outcome BundleMethods::applyStaged(const BundleInfo& next) {
  auto core = context_.core();
  // Read before the switch, since the statistics need the name of the bundle being left.
  const std::string previous = versionNameOf(core->getCurrentBundle());
  context_.logger().info("Applying pending bundle before reload: " + next.toString());
  BundleStore::Outcome switched;
  // The callback tells the reloader whether the switch was made. Its outcome is kept outside,
  // because the reloader returns just a bool and the reason for a failed write would be lost.
  const bool applied = reloader_.switchWithReload([&] {
    switched = next.isBuiltin() ? core->resetBundleState() : core->switchToBundle(next);
    return switched.done;
  });
  if (!applied) {
    context_.logger().error("Reload failed after applying pending bundle: " + next.toString());
    // The next pointer is not cleared here, so the bundle stays staged for another attempt.
    return {false, switched.notWritten};
  }
  if (next.isBuiltin()) core->sendResetStats(previous, false);
  else core->sendSetStats(next, previous);
  // Waits for the main queue, so the event has gone out before the pointer is cleared.
  dispatch::mainQueue().sync([&] { context_.owner().notifyListeners("set", {{"bundle", next.toJSON()}}, true); });
  const BundleStore::Outcome cleared = clearNextPointer();
  previews_.schedulePreviewSessionAlert();
  // Shown: only a next pointer that could not be dropped is told.
  return {true, cleared.notWritten};
}

bool BundleMethods::applyStagedBundle() {
  const BundleInfo current = context_.core()->getCurrentBundle();
  const BundleInfo next = nextRecord();
  // The pointer is tested too, because nextRecord returns a record even when none is stored.
  if (!context_.defaults().string(BundleStore::NEXT_VERSION) || !mayApplyStaged(current, next)) return false;
  return applyStaged(next);
}

// When a staged bundle is applied, that is the reload and its result answers the call. The plain
// reload below runs only when nothing may be applied.
void BundleMethods::reload(const CallPtr& call) {
  const BundleInfo current = context_.core()->getCurrentBundle();
  const BundleInfo next = nextRecord();
  if (mayApplyStaged(current, next)) {
    const BundleStore::Outcome applied = applyStaged(next);
    // The reason is tested before success: a bundle can be shown while its next pointer could not
    // be dropped, and that case is rejected as not written.
    if (applied.notWritten) rejectNotWritten(call, *applied.notWritten);
    else if (applied) call->resolve();
    else call->reject("Reload failed after applying pending bundle");
    return;
  }
  if (reloader_.reloadWithAppReadyReset()) {
    previews_.schedulePreviewSessionAlert();
    call->resolve();
  } else {
    context_.logger().error("Reload failed");
    call->reject("Reload failed");
  }
}

void BundleMethods::next(const CallPtr& call) {
  auto id = call->getString("id");
  if (!id) {
    context_.logger().error("Next called without id");
    call->reject("Next called without id");
    return;
  }
  context_.logger().info("Setting next active id " + *id);
  // A bundle that failed its checks stays out of reach.
  const BundleStore::Outcome staged =
      recordOf(*id).isErrorStatus() ? BundleStore::Outcome{} : context_.core()->setNextBundle(*id);
  // Three answers follow: a failed write gives its reason, success gives the record, and an empty
  // outcome gives the last message. A bundle with an error status takes that last path, so the
  // page is told the same as for an id that does not exist.
  if (staged.notWritten) {
    rejectNotWritten(call, *staged.notWritten);
    return;
  }
  if (staged) {
    // Read again after staging, so the answer shows the record as it is now.
    call->resolve(recordOf(*id).toJSON());
    return;
  }
  context_.logger().error("Set next version failed. id " + *id + " does not exist.");
  call->reject("Set next version failed. id " + *id + " does not exist.");
}

void BundleMethods::set(const CallPtr& call) {
  auto id = call->getString("id");
  if (!id) {
    context_.logger().error("Set called without id");
    call->reject("Set called without id");
    return;
  }
  auto core = context_.core();
  const bool refused = recordOf(*id).isErrorStatus();
  // Read once, so the reload, the failure message and the recording of the session below all
  // follow the same mode.
  const bool preview = context_.fields().previewSessionEnabled;
  context_.logger().info("Set active bundle: " + *id);
  // Stays empty when the bundle is refused, which leads to the answer for an id that does not
  // exist.
  BundleStore::Outcome set;
  // The store names the new bundle only once the page shows it.
  const bool shown = !refused && reloader_.switchWithReload(
                                     [&] {
                                       set = core->set(*id);
                                       return set.done;
                                     },
                                     !preview);
  // The order separates the cases: first a failed write, then a bundle that was refused or not
  // found, and last a bundle that was set but whose reload failed.
  if (set.notWritten) {
    rejectNotWritten(call, *set.notWritten);
    return;
  }
  if (!set) {
    call->reject("Update failed, id " + *id + " doesn't exist");
    return;
  }
  if (!shown) {
    call->reject((preview ? "Reload failed after setting preview bundle " : "Reload failed after setting bundle ") + *id);
    return;
  }
  // Recorded only after the preview is on screen, so a failed reload leaves no session behind from
  // here.
  if (preview) previews_.recordPreviewSession(recordOf(*id), std::nullopt);
  dispatch::mainQueue().sync([&] { context_.owner().notifyListeners("set", {{"bundle", recordOf(*id).toJSON()}}, true); });
  previews_.schedulePreviewSessionAlert();
  call->resolve();
}

void BundleMethods::deleteBundle(const CallPtr& call) {
  auto id = call->getString("id");
  if (!id) {
    context_.logger().error("Delete called without version");
    call->reject("Delete called without id");
    return;
  }
  const BundleStore::Outcome deleted = context_.core()->deleteBundle(*id, true);
  if (deleted.notWritten) {
    rejectNotWritten(call, *deleted.notWritten);
    return;
  }
  if (deleted) {
    call->resolve();
    return;
  }
  const std::string tail = " or it cannot be deleted (perhaps it is the 'next' bundle)";
  context_.logger().error("Delete failed, id " + *id + " doesn't exist" + tail);
  call->reject("Delete failed, id " + *id + " does not exist" + tail);
}

// Lets a page mark a bundle as failed, but only if the configuration allows it. Unknown and
// builtin bundles are refused before anything is written.
void BundleMethods::setBundleError(const CallPtr& call) {
  auto& logger = context_.logger();
  if (!context_.fields().settings.allowManualBundleError) {
    logger.error("setBundleError called without allowManualBundleError");
    call->reject("setBundleError not allowed. Set allowManualBundleError to true in your config to enable it.");
    return;
  }
  auto id = call->getString("id");
  if (!id) {
    logger.error("setBundleError called without id");
    call->reject("setBundleError called without id");
    return;
  }
  const BundleInfo record = recordOf(*id);
  if (record.isUnknown()) {
    logger.error("setBundleError called with unknown bundle " + *id);
    call->reject("Bundle " + *id + " does not exist");
    return;
  }
  if (record.isBuiltin()) {
    logger.error("setBundleError called on builtin bundle");
    call->reject("Cannot set builtin bundle to error state");
    return;
  }
  // Only a warning: the bundle is marked all the same.
  if (activation_.isAutoUpdateActive())
    logger.warn("setBundleError used while autoUpdate is enabled; this method is intended for manual mode");
  const BundleStore::Outcome marked = context_.core()->setBundleStatus(record.getId(), BundleStatus::ERROR);
  if (marked.notWritten) {
    rejectNotWritten(call, *marked.notWritten);
    return;
  }
  // The record is looked up again because the copy taken above still has the old status.
  call->resolve({{"bundle", recordOf(*id).toJSON()}});
}

void BundleMethods::list(const CallPtr& call) {
  nlohmann::json bundles = nlohmann::json::array();
  for (const auto& bundle : context_.core()->listBundles(call->getBool("raw", false))) bundles.push_back(bundle.toJSON());
  call->resolve({{"bundles", bundles}});
}

// Flags that the page leaves out count as false. A failed write is rejected with its reason, other
// failures with a general message.
void BundleMethods::reset(const CallPtr& call) {
  const BundleStore::Outcome reset =
      reloader_.reset(call->getBool("toLastSuccessful", false), call->getBool("usePendingBundle", false), false, {});
  if (reset.notWritten) {
    context_.logger().error("Reset failed");
    rejectNotWritten(call, *reset.notWritten);
  } else if (reset) {
    call->resolve();
  } else {
    context_.logger().error("Reset failed");
    call->reject("Reset failed");
  }
}

void BundleMethods::current(const CallPtr& call) {
  call->resolve({{"bundle", context_.core()->getCurrentBundle().toJSON()},
                 {"native", context_.read([](const UpdaterFields& f) { return f.currentVersionNative.toString(); })}});
}

}  // namespace updater::plugin
