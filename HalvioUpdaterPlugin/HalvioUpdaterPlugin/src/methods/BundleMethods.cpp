#include "updater/plugin/methods/BundleMethods.h"

#include "updater/plugin/base/PluginHelpers.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

BundleInfo BundleMethods::nextRecord() const { return recordOf(context_.defaults().string(BundleStore::NEXT_VERSION)); }

void BundleMethods::clearNextPointer() {
  context_.defaults().removeObject(BundleStore::NEXT_VERSION);
  context_.defaults().synchronize();
}

bool BundleMethods::mayApplyStaged(const BundleInfo& current, const BundleInfo& next) const {
  const auto f = context_.fields();
  return !f.previewSessionEnabled && !f.isLeavingPreviewForIncomingLink && !context_.core()->previewSession() &&
         !next.isErrorStatus() && next.getId() != current.getId();
}

bool BundleMethods::applyStaged(const BundleInfo& next) {
  auto core = context_.core();
  const std::string previous = versionNameOf(core->getCurrentBundle());
  context_.logger().info("Applying pending bundle before reload: " + next.toString());
  const bool applied = reloader_.switchWithReload([&] {
    if (!next.isBuiltin()) return core->switchToBundle(next);
    core->resetBundleState();
    return true;
  });
  if (!applied) {
    context_.logger().error("Reload failed after applying pending bundle: " + next.toString());
    return false;
  }
  if (next.isBuiltin()) core->sendResetStats(previous, false);
  else core->sendSetStats(next, previous);
  dispatch::mainQueue().sync([&] { context_.owner().notifyListeners("set", {{"bundle", next.toJSON()}}, true); });
  clearNextPointer();
  previews_.schedulePreviewSessionAlert();
  return true;
}

bool BundleMethods::applyStagedBundle() {
  const BundleInfo current = context_.core()->getCurrentBundle();
  const BundleInfo next = nextRecord();
  if (!context_.defaults().string(BundleStore::NEXT_VERSION) || !mayApplyStaged(current, next)) return false;
  return applyStaged(next);
}

void BundleMethods::reload(const CallPtr& call) {
  const BundleInfo current = context_.core()->getCurrentBundle();
  const BundleInfo next = nextRecord();
  if (mayApplyStaged(current, next)) {
    if (applyStaged(next)) call->resolve();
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
  if (!recordOf(*id).isErrorStatus() && context_.core()->setNextBundle(*id)) {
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
  const bool preview = context_.fields().previewSessionEnabled;
  context_.logger().info("Set active bundle: " + *id);
  bool set = false;
  // The store names the new bundle only once the page shows it.
  const bool shown = !refused && reloader_.switchWithReload(
                                     [&] {
                                       set = core->set(*id);
                                       return set;
                                     },
                                     !preview);
  if (!set) {
    call->reject("Update failed, id " + *id + " doesn't exist");
    return;
  }
  if (!shown) {
    call->reject((preview ? "Reload failed after setting preview bundle " : "Reload failed after setting bundle ") + *id);
    return;
  }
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
  if (context_.core()->deleteBundle(*id, true)) {
    call->resolve();
    return;
  }
  const std::string tail = " or it cannot be deleted (perhaps it is the 'next' bundle)";
  context_.logger().error("Delete failed, id " + *id + " doesn't exist" + tail);
  call->reject("Delete failed, id " + *id + " does not exist" + tail);
}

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
  if (activation_.isAutoUpdateActive())
    logger.warn("setBundleError used while autoUpdate is enabled; this method is intended for manual mode");
  context_.core()->setBundleStatus(record.getId(), BundleStatus::ERROR);
  call->resolve({{"bundle", recordOf(*id).toJSON()}});
}

void BundleMethods::list(const CallPtr& call) {
  nlohmann::json bundles = nlohmann::json::array();
  for (const auto& bundle : context_.core()->listBundles(call->getBool("raw", false))) bundles.push_back(bundle.toJSON());
  call->resolve({{"bundles", bundles}});
}

void BundleMethods::reset(const CallPtr& call) {
  if (reloader_._reset(call->getBool("toLastSuccessful", false), call->getBool("usePendingBundle", false), false)) {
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
