/*
 * Answers the page's calls that choose, mark, list and reload bundles, and applies staged or
 * freshly downloaded ones. Staged and direct updates take a snapshot of the core's bundle state,
 * change that state, then reload the web view on the main queue; a failed reload brings the
 * snapshot back and reloads again. resetTo works the same way, except that an internal reset may
 * end on the builtin bundle instead. The selection lives in the core and in the stored defaults,
 * where NEXT_VERSION names the staged bundle. The web view learns of a change at the reload, so
 * the state has to be changed first.
 */
#include "updater/plugin/BundleMethods.h"

#include "updater/plugin/PluginHelpers.h"

#include <runtime/BridgeViewController.h>
#include <runtime/WebView.h>

#include <platform/Dispatch.h>

#include <glib.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

namespace {

// The page's path, query and fragment on the base's scheme and authority; none when either does
// not parse.
std::optional<std::string> keepPathUrl(const std::string& base, const std::string& current) {
  GUri* baseUri = g_uri_parse(base.c_str(), G_URI_FLAGS_NONE, nullptr);
  GUri* currentUri = g_uri_parse(current.c_str(), G_URI_FLAGS_NONE, nullptr);
  std::optional<std::string> result;
  if (baseUri && currentUri) {
    GUri* joined = g_uri_build(G_URI_FLAGS_NONE, g_uri_get_scheme(baseUri), g_uri_get_userinfo(baseUri),
                               g_uri_get_host(baseUri), g_uri_get_port(baseUri), g_uri_get_path(currentUri),
                               g_uri_get_query(currentUri), g_uri_get_fragment(currentUri));
    if (joined) {
      // GLib allocates this string for the caller; the assignment below copies it, so it can be
      // freed at once.
      char* text = g_uri_to_string(joined);
      result = text;
      g_free(text);
      g_uri_unref(joined);
    }
  }
  // g_uri_unref does not accept null, and one parse can fail while the other succeeds.
  if (baseUri) g_uri_unref(baseUri);
  if (currentUri) g_uri_unref(currentUri);
  return result;
}

// The scheme and authority of a URL ("app://localhost").
std::string originOf(const std::string& url) {
  auto scheme = url.find("://");
  if (scheme == std::string::npos) return "";
  auto path = url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

}  // namespace

BundleInfo BundleMethods::nextRecord() const { return recordOf(context_.defaults().string(BundleStore::NEXT_VERSION)); }

void BundleMethods::clearNextPointer() {
  context_.defaults().removeObject(BundleStore::NEXT_VERSION);
  context_.defaults().synchronize();
}

// Points the web view at the core's current bundle and starts a load; both callers run it on the
// main queue. True means that a load was requested, also when it fell back to the base path. False
// means that the view controller or its bridge was absent and nothing was changed.
bool BundleMethods::reloadWebView(const std::shared_ptr<runtime::Bridge>& bridge) {
  auto core = context_.core();
  const std::string id = core->getCurrentBundleId();
  const std::string path = context_.currentBundlePath().string();
  auto& logger = context_.logger();
  logger.info("Reloading " + id);
  auto controller = bridge->viewController();
  if (!controller) {
    logger.error("Cannot get viewController");
    return false;
  }
  auto controllerBridge = controller->bridge();
  if (!controllerBridge) {
    logger.error("Cannot get hlvBridge");
    return false;
  }
  if (!context_.fields().settings.keepUrlPathAfterReload) {
    controller->setServerBasePathWithPath(path);
    return true;
  }
  auto webView = controller->webView();
  const std::string currentUrl = webView ? webView->url() : "";
  if (currentUrl.empty()) {
    logger.error("vc.webView?.url is null? Falling back to base path reload.");
    controller->setServerBasePathWithPath(path);
    return true;
  }
  // The new base path has to be in place before loadURL below, or the kept URL would be requested
  // while the previous bundle is still being served.
  controllerBridge->setServerBasePath(path);
  // Without a configured server the page's own origin serves the bundle.
  const std::string base = controller->instanceDescriptor().serverURL.value_or(originOf(currentUrl));
  auto finalUrl = keepPathUrl(base, currentUrl);
  if (!finalUrl) {
    logger.error("Unable to build final URL when keeping path after reload; falling back to base path");
    controller->setServerBasePathWithPath(path);
  } else {
    webView->loadURL(*finalUrl);
  }
  return true;
}

// Shows the earlier bundle again after a restore. The result of the reload is dropped because the
// caller is already reporting a failure.
void BundleMethods::reloadWebViewOnMain() {
  auto bridge = context_.bridge();
  if (!bridge) return;
  dispatch::mainQueue().sync([&] { reloadWebView(bridge); });
}

// The block runs synchronously, so it can write ok by reference and callers can act on the result
// at once. The app-ready check and the appReloaded event follow only when the reload was started.
bool BundleMethods::reloadOnMain(bool resetReadySignal) {
  auto bridge = context_.bridge();
  if (!bridge) return false;
  // Comes before the reload, so that the reset cannot wipe a signal sent by the new page.
  if (resetReadySignal) housekeeping_.resetAppReadySignal();
  bool ok = false;
  dispatch::mainQueue().sync([&] {
    ok = reloadWebView(bridge);
    if (ok) {
      scheduler_.checkAppReady();
      context_.owner().notifyListeners("appReloaded", nlohmann::json::object());
    }
  });
  // After a failed reload there is no new page to wait for, so the pending mark is dropped. A
  // caller that asked for no reset keeps the mark as it was.
  if (!ok && resetReadySignal) context_.update([](UpdaterFields& f) { f.pendingNotifyAppReady = false; });
  return ok;
}

bool BundleMethods::reloadWithAppReadyReset() { return reloadOnMain(true); }
bool BundleMethods::reloadWithWatchdog() { return reloadOnMain(false); }

// Preview state is looked up both in the fields and in the core, and either one blocks the switch,
// so a staged update does not replace a preview. A bundle marked as failed, or one that is already
// current, is turned down too.
bool BundleMethods::mayApplyStaged(const BundleInfo& current, const BundleInfo& next) const {
  const auto f = context_.fields();
  return !f.previewSessionEnabled && !f.isLeavingPreviewForIncomingLink && !context_.core()->previewSession() &&
         !next.isErrorStatus() && next.getId() != current.getId();
}

bool BundleMethods::applyStaged(const BundleInfo& next) {
  auto core = context_.core();
  // Both values must be read before anything changes: the snapshot is what a failure returns to,
  // and after the switch previous would name the new bundle.
  const BundleStateSnapshot snapshot = core->snapshotBundleState();
  const std::string previous = versionNameOf(core->getCurrentBundle());
  context_.logger().info("Applying pending bundle before reload: " + next.toString());
  bool staged = true;
  // The builtin bundle is selected by resetting the bundle state, not by switching to an id.
  if (next.isBuiltin()) core->resetBundleState();
  else staged = core->switchToBundle(next);
  // The statistics, the event and the removal of the next pointer wait for a successful reload, so
  // a failed attempt does not report a switch or reach clearNextPointer.
  if (staged && reloadWithAppReadyReset()) {
    if (next.isBuiltin()) core->sendResetStats(previous, false);
    else core->sendSetStats(next, previous);
    dispatch::mainQueue().sync([&] { context_.owner().notifyListeners("set", {{"bundle", next.toJSON()}}, true); });
    clearNextPointer();
    previews_.schedulePreviewSessionAlert();
    return true;
  }
  // The state goes back first and the reload follows, because reloadWebView takes its path from
  // the current state.
  core->restoreBundleState(snapshot);
  reloadWebViewOnMain();
  context_.logger().error("Reload failed after applying pending bundle: " + next.toString());
  return false;
}

bool BundleMethods::applyStagedBundle() {
  const BundleInfo current = context_.core()->getCurrentBundle();
  const BundleInfo next = nextRecord();
  // The stored pointer is tested as well as the record, so without a staged id nothing is switched
  // and the caller gets false.
  if (!context_.defaults().string(BundleStore::NEXT_VERSION) || !mayApplyStaged(current, next)) return false;
  return applyStaged(next);
}

void BundleMethods::reload(const CallPtr& call) {
  const BundleInfo current = context_.core()->getCurrentBundle();
  const BundleInfo next = nextRecord();
  // A staged bundle takes precedence over a plain reload. If applying it fails, the call is
  // rejected here and does not go on to the plain reload, since applyStaged has already reloaded
  // the earlier bundle.
  if (mayApplyStaged(current, next)) {
    if (applyStaged(next)) call->resolve();
    else call->reject("Reload failed after applying pending bundle");
    return;
  }
  if (reloadWithAppReadyReset()) {
    previews_.schedulePreviewSessionAlert();
    call->resolve();
  } else {
    context_.logger().error("Reload failed");
    call->reject("Reload failed");
  }
}

bool BundleMethods::applyDirectUpdate(const BundleInfo& bundle) {
  auto core = context_.core();
  const BundleStateSnapshot snapshot = core->snapshotBundleState();
  const std::string previous = versionNameOf(core->getCurrentBundle());
  std::string failure;
  // A failure to stage needs just the state restored, as the web view has not moved yet. A failure
  // after staging, further down, also needs a reload.
  if (!core->switchToBundle(bundle)) {
    core->restoreBundleState(snapshot);
    failure = "Direct update failed to stage downloaded bundle: ";
  } else if (reloadWithAppReadyReset()) {
    core->sendSetStats(bundle, previous);
    // Drops an older staged choice, which could otherwise be applied over the bundle that was just
    // installed.
    clearNextPointer();
    return true;
  } else {
    core->restoreBundleState(snapshot);
    reloadWebViewOnMain();
    failure = "Direct update reload failed after staging bundle: ";
  }
  context_.logger().error(failure + bundle.toString());
  return false;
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
    // The record is read again so that the answer shows it as it stands after setNextBundle.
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
  // The short circuit keeps a bundle in error status from reaching core->set, so a refused id
  // leaves the current selection alone.
  const bool ok = !refused && core->set(*id);
  context_.logger().info("Set active bundle: " + *id);
  if (!ok) {
    call->reject("Update failed, id " + *id + " doesn't exist");
    return;
  }
  const bool preview = context_.fields().previewSessionEnabled;
  if (preview) previews_.recordPreviewSession(recordOf(*id), std::nullopt);
  // In a preview session the bundle is recorded first and the reload leaves the ready signal
  // alone; otherwise the signal is reset as for any normal switch.
  if (preview ? reloadWithWatchdog() : reloadWithAppReadyReset()) {
    dispatch::mainQueue().sync([&] { context_.owner().notifyListeners("set", {{"bundle", recordOf(*id).toJSON()}}, true); });
    previews_.schedulePreviewSessionAlert();
    call->resolve();
  } else {
    call->reject((preview ? "Reload failed after setting preview bundle " : "Reload failed after setting bundle ") + *id);
  }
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
  // Auto update draws a warning here but does not stop the change.
  if (scheduler_.isAutoUpdateActive())
    logger.warn("setBundleError used while autoUpdate is enabled; this method is intended for manual mode");
  context_.core()->setBundleStatus(record.getId(), BundleStatus::ERROR);
  // Reads the record again, because the copy above still holds the status from before the change.
  call->resolve({{"bundle", recordOf(*id).toJSON()}});
}

void BundleMethods::list(const CallPtr& call) {
  nlohmann::json bundles = nlohmann::json::array();
  for (const auto& bundle : context_.core()->listBundles(call->getBool("raw", false))) bundles.push_back(bundle.toJSON());
  call->resolve({{"bundles", bundles}});
}

void BundleMethods::reset(const CallPtr& call) {
  if (resetTo(call->getBool("toLastSuccessful", false), call->getBool("usePendingBundle", false), false)) {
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

// Tries the pending bundle, the last successful one or the builtin one. usePendingBundle wins over
// toLastSuccessful, and its failure ends the reset without trying another target. internal changes
// what a failure does: a failed fallback goes on to the builtin bundle, whereas a page's reset
// returns to the state it started from.
bool BundleMethods::resetTo(bool toLastSuccessful, bool usePendingBundle, bool internal) {
  auto bridge = context_.bridge();
  // Tested before any state is touched, because without a view controller no target could be
  // loaded.
  if (!bridge || !bridge->viewController()) return false;
  auto core = context_.core();
  auto& logger = context_.logger();
  // With no fallback stored, the builtin id stands in, which sends a toLastSuccessful request to
  // the builtin branch at the end.
  const BundleInfo fallback =
      recordOf(context_.defaults().string(BundleStore::FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN));
  const BundleInfo next = nextRecord();
  const BundleStateSnapshot snapshot = core->snapshotBundleState();
  const std::string previous = versionNameOf(core->getCurrentBundle());
  // Returns false so that a failing branch can undo its work and report in one statement.
  auto restore = [&] {
    core->restoreBundleState(snapshot);
    reloadWebViewOnMain();
    return false;
  };
  auto announce = [&](const BundleInfo& bundle) {
    dispatch::mainQueue().sync([&] { context_.owner().notifyListeners("set", {{"bundle", bundle.toJSON()}}, true); });
  };

  if (usePendingBundle) {
    if (next.isErrorStatus()) {
      logger.error("No pending bundle available to reset to");
      return false;
    }
    // The builtin bundle is exempt from the check for an installed bundle. Both refusals come
    // before resetBundleState, so there is nothing to restore.
    if (!next.isBuiltin() && !core->bundleExists(next.getId())) {
      logger.error("Pending bundle is not installable");
      return false;
    }
    core->resetBundleState();
    logger.info("Resetting to pending bundle: " + next.toString());
    // For the builtin bundle the reset above is already the selection, so core->set is skipped and
    // the reload follows directly.
    if ((next.isBuiltin() || core->set(next.getId())) && reloadWithAppReadyReset()) {
      core->sendResetStats(previous, internal);
      announce(recordOf(next.getId()));
      clearNextPointer();
      return true;
    }
    return restore();
  }
  if (toLastSuccessful && !fallback.isBuiltin()) {
    if (!core->bundleExists(fallback.getId())) {
      logger.warn("Fallback bundle is not installable, resetting to builtin instead");
    } else {
      core->resetBundleState();
      logger.info("Resetting to: " + fallback.toString());
      if (core->set(fallback.getId()) && reloadWithAppReadyReset()) {
        core->sendResetStats(previous, internal);
        announce(recordOf(fallback.getId()));
        return true;
      }
      // An internal reset does not return to the starting state, which may be the one it was
      // called to leave; it falls through to the builtin bundle.
      if (!internal) return restore();
      logger.warn("Fallback reload failed during internal reset, resetting to builtin instead");
    }
  }
  core->resetBundleState();
  logger.info("Resetting to builtin version");
  if (reloadWithAppReadyReset()) {
    core->sendResetStats(previous, internal);
    return true;
  }
  // The builtin selection stays in place for an internal reset even though the reload failed.
  if (internal) return false;
  return restore();
}

}  // namespace updater::plugin
