/*
 * Switches the app to another bundle and reloads the web view, undoing the switch when the page
 * cannot be loaded. A switch takes a snapshot of the store, stages the bundle, calls the switched
 * hook and reloads; on failure restoreOnMain puts the snapshot back and loads the old bundle
 * again. The work runs on the main thread, mostly through onMain. A started reload arms the
 * watchdog, and where the new page is expected to report ready, the signal is reset before it
 * loads. resetOnMain chooses between the pending bundle, the last successful one and builtin.
 */
#include "updater/plugin/bundles/BundleReloader.h"

#include "updater/plugin/base/PluginHelpers.h"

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
      char* text = g_uri_to_string(joined);
      result = text;
      g_free(text);
      g_uri_unref(joined);
    }
  }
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

// Runs `work` on main and hands back its answer.
bool onMain(const std::function<bool()>& work) {
  // Blocks until the work is done, which is why it can write to a local by reference. Calls nest,
  // as switchWithReload runs reloadOnMain inside its own, so sync has to run the work in place
  // when it is already on main.
  bool result = false;
  dispatch::mainQueue().sync([&] { result = work(); });
  return result;
}

}  // namespace

// True means that a load was started, not that the page works; finding that out is the watchdog's
// part. False means nothing was loaded, and callers then undo their switch.
bool BundleReloader::reloadWebView() {
  dispatch::requireMainThread("BundleReloader::reloadWebView");
  auto bridge = context_.bridge();
  if (!bridge) return false;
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
  if (!context_.read([](const UpdaterFields& f) { return f.settings.keepUrlPathAfterReload; })) {
    controller->setServerBasePathWithPath(path);
    return true;
  }
  auto webView = controller->webView();
  const std::string currentUrl = webView ? webView->url() : "";
  // Without a current URL there is no path to keep, so the bundle is loaded from its start.
  if (currentUrl.empty()) {
    logger.error("vc.webView?.url is null? Falling back to base path reload.");
    controller->setServerBasePathWithPath(path);
    return true;
  }
  // The server has to point at the new bundle before the URL is loaded, or the kept path would be
  // served from the old one.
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

bool BundleReloader::reloadWebViewOnMain() {
  return onMain([this] { return reloadWebView(); });
}

bool BundleReloader::reloadOnMain(bool resetReadySignal) {
  if (!context_.bridge()) return false;
  // Reset before the reload: done afterwards, it could drain the signal of a page that answered
  // quickly.
  if (resetReadySignal) signal_.resetAppReadySignal();
  const bool ok = onMain([this] {
    if (!reloadWebView()) return false;
    // The watchdog starts only once a load has begun; after a failed reload there is no new page
    // to wait for.
    watchdog_.checkAppReady();
    context_.owner().notifyListeners("appReloaded", nlohmann::json::object());
    return true;
  });
  // No page is coming that could answer, so nobody should wait for its signal.
  if (!ok && resetReadySignal) signal_.clearPending();
  return ok;
}

bool BundleReloader::reloadWithAppReadyReset() { return reloadOnMain(true); }
bool BundleReloader::reloadWithWatchdog() { return reloadOnMain(false); }

// The store goes back first, because the reload reads the current bundle from it.
void BundleReloader::restoreOnMain(const BundleStateSnapshot& snapshot) {
  dispatch::requireMainThread("BundleReloader::restoreOnMain");
  context_.core()->restoreBundleState(snapshot);
  reloadWebView();
}

void BundleReloader::setSwitchedHook(std::function<void()> hook) { switchedHook_.set(std::move(hook)); }

void BundleReloader::switched() { switchedHook_.call(); }

void BundleReloader::emitSetOnMain(const BundleInfo& bundle) {
  dispatch::requireMainThread("BundleReloader::emitSetOnMain");
  context_.owner().notifyListeners("set", {{"bundle", bundle.toJSON()}}, true);
}

// The stage function changes the store and says whether it succeeded. The snapshot is put back
// even when it gives false, since it may have written part of its changes; the page is reloaded
// only if the switch had been staged.
bool BundleReloader::switchWithReload(const std::function<bool()>& stage, bool expectReady) {
  return onMain([&] {
    auto core = context_.core();
    const BundleStateSnapshot snapshot = core->snapshotBundleState();
    if (!stage()) {
      core->restoreBundleState(snapshot);
      return false;
    }
    switched();
    if (reloadOnMain(expectReady)) return true;
    restoreOnMain(snapshot);
    return false;
  });
}

bool BundleReloader::applyDirectUpdate(const BundleInfo& bundle) {
  return onMain([&] {
    auto core = context_.core();
    const BundleStateSnapshot snapshot = core->snapshotBundleState();
    // Taken before the switch, after which the current bundle is already the new one.
    const std::string previous = versionNameOf(core->getCurrentBundle());
    if (!core->switchToBundle(bundle)) {
      core->restoreBundleState(snapshot);
      context_.logger().error("Direct update failed to stage downloaded bundle: " + bundle.toString());
      return false;
    }
    switched();
    if (!reloadWithAppReadyReset()) {
      restoreOnMain(snapshot);
      context_.logger().error("Direct update reload failed after staging bundle: " + bundle.toString());
      return false;
    }
    core->sendSetStats(bundle, previous);
    // The next bundle is forgotten only after the reload has started, so a failed update keeps it.
    context_.defaults().removeObject(BundleStore::NEXT_VERSION);
    context_.defaults().synchronize();
    return true;
  });
}

bool BundleReloader::_reset(bool toLastSuccessful, bool usePendingBundle, bool internal) {
  return reset(toLastSuccessful, usePendingBundle, internal, {});
}

BundleStore::Outcome BundleReloader::reset(bool toLastSuccessful, bool usePendingBundle, bool internal,
                                           std::vector<BundleStore::Change> alongside) {
  auto bridge = context_.bridge();
  auto controller = bridge ? bridge->viewController() : nullptr;
  // Checked before the store is touched: without a controller no bundle could be shown.
  if (!controller || !controller->bridge()) return {};
  BundleStore::Outcome outcome;
  dispatch::mainQueue().sync(
      [&] { outcome = resetOnMain(toLastSuccessful, usePendingBundle, internal, std::move(alongside)); });
  return outcome;
}

BundleStore::Outcome BundleReloader::resetOnMain(bool toLastSuccessful, bool usePendingBundle, bool internal,
                                                 std::vector<BundleStore::Change> alongside) {
  dispatch::requireMainThread("BundleReloader::resetOnMain");
  auto core = context_.core();
  auto& logger = context_.logger();
  auto& defaults = context_.defaults();
  // All of this is read before the switch, which overwrites the current, fallback and next
  // entries. A missing fallback entry counts as builtin.
  const BundleInfo fallback = core->getBundleInfo(defaults.string(BundleStore::FALLBACK_VERSION).value_or(BundleInfo::ID_BUILTIN));
  const BundleInfo next = core->getBundleInfo(defaults.string(BundleStore::NEXT_VERSION));
  const BundleStateSnapshot snapshot = core->snapshotBundleState();
  const std::string previous = versionNameOf(core->getCurrentBundle());
  // A reset that cannot be shown leaves everything as it was, also an internal one.
  auto restore = [&] {
    restoreOnMain(snapshot);
    return BundleStore::Outcome{};
  };
  // The new current bundle, the fallback builtin and no next bundle are one write with what the
  // caller changes alongside, so a kill leaves the store before the reset or after it.
  auto switchTo = [&](const std::string& id) {
    const BundleStore::Outcome outcome = core->resetTo(id, alongside);
    if (outcome) {
      // A second switch in the same reset, from a fallback that would not load to builtin, must
      // not write the caller's changes again.
      alongside.clear();  // written
      switched();
    }
    return outcome;
  };

  // A reset to the pending bundle does not go on to another one: it succeeds, or leaves everything
  // as it was.
  if (usePendingBundle) {
    if (next.isErrorStatus()) {
      logger.error("No pending bundle available to reset to");
      return {};
    }
    if (!next.isBuiltin() && !core->bundleExists(next.getId())) {
      const auto why = core->whyNotVerified(next);
      logger.error("Pending bundle is not installable" + (why ? ": " + *why : std::string()));
      return {};
    }
    logger.info("Resetting to pending bundle: " + next.toString());
    const BundleStore::Outcome outcome = switchTo(next.isBuiltin() ? std::string(BundleInfo::ID_BUILTIN) : next.getId());
    // Nothing was written and the page still runs the old bundle, so there is nothing to restore
    // or reload.
    if (outcome.notWritten) return outcome;
    if (outcome && reloadWithAppReadyReset()) {
      core->sendResetStats(previous, internal);
      emitSetOnMain(core->getBundleInfo(next.getId()));
      return outcome;
    }
    return restore();
  }
  if (toLastSuccessful && !fallback.isBuiltin()) {
    // A fallback whose files are missing is passed over for builtin, whether the reset is internal
    // or not.
    if (!core->bundleExists(fallback.getId())) {
      const auto why = core->whyNotVerified(fallback);
      logger.warn("Fallback bundle is not installable" + (why ? " (" + *why + ")" : std::string()) +
                  ", resetting to builtin instead");
    } else {
      logger.info("Resetting to: " + fallback.toString());
      const BundleStore::Outcome outcome = switchTo(fallback.getId());
      if (outcome.notWritten) return outcome;
      if (outcome && reloadWithAppReadyReset()) {
        core->sendResetStats(previous, internal);
        emitSetOnMain(core->getBundleInfo(fallback.getId()));
        return outcome;
      }
      // Here the fallback is staged but would not load. A reset asked for from outside goes back
      // to the bundle it started from; an internal one, such as a rollback, must not return to the
      // failing bundle and tries builtin next.
      if (!internal) return restore();
      logger.warn("Fallback reload failed during internal reset, resetting to builtin instead");
    }
  }
  logger.info("Resetting to builtin version");
  const BundleStore::Outcome outcome = switchTo(BundleInfo::ID_BUILTIN);
  if (outcome.notWritten) return outcome;
  if (outcome && reloadWithAppReadyReset()) {
    core->sendResetStats(previous, internal);
    return outcome;
  }
  // Goes back to the snapshot taken at the start, even if a fallback was staged in between.
  return restore();
}

}  // namespace updater::plugin
