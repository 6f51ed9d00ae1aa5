/*
 * Moves the app between its live bundle and preview bundles, and puts the live state back
 * afterwards. Beginning a session first saves the current bundle, next bundle, app id, default
 * channel and menu switches, then turns the session on; leaving shows the fallback bundle first
 * and then restores what was saved. Session state lives in three places that must agree: the
 * in-memory fields, the core's preview flag and the stored defaults, which is why many changes run
 * under the registry lock. The saved keys have to be read by the restore steps before they are
 * cleared. Page changes go through the reloader, and the loader covers them with an overlay.
 */
#include "updater/plugin/previews/PreviewSessions.h"

#include "updater/plugin/base/PluginHelpers.h"

#include "updater/records/Text.h"

#include <runtime/BridgeViewController.h>

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
using json = nlohmann::json;

namespace {

// A missing key and a value of another type both give nullopt, so that callers can fall back to
// the configuration, while a stored false stays a real answer.
std::optional<bool> storedBool(const platform::UserDefaults& defaults, const char* key) {
  auto value = defaults.object(key);
  if (value && value->is_boolean()) return value->get<bool>();
  return std::nullopt;
}

// A field that is absent or not a string reads as missing; calling get on a number or null would
// throw instead.
std::optional<std::string> textOf(const json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

void PreviewSessions::setGestureRefresh(std::function<void()> refresh) { gestureRefresh_.set(std::move(refresh)); }

// Called once the menu switches have been written to the fields, so that the callback can act on
// their new values.
void PreviewSessions::schedulePinchMenuGestureRefresh() { gestureRefresh_.call(); }

bool PreviewSessions::sessionEnabled() const {
  return context().read([](const UpdaterFields& f) { return f.previewSessionEnabled; });
}

void PreviewSessions::emitSet(const BundleInfo& bundle) {
  context().owner().notifyListeners("set", {{"bundle", bundle.toJSON()}}, true);
}

// ---- Starting and switching ----

void PreviewSessions::startPreviewSession(const CallPtr& call) {
  auto& logger = context().logger();
  // Each refusal below hides the loader before rejecting, because an overlay may already be up for
  // this transition. Hiding returns at once when none is requested, on screen or timed.
  if (!context().fields().settings.allowPreview) {
    p_.loader.hidePreviewTransitionLoader("preview-session-not-allowed");
    logger.error("startPreviewSession called without allowPreview");
    call->reject(previewNotAllowed("startPreviewSession"));
    return;
  }
  const auto appId = normalizedOptionalAppId(call->getString("appId"));
  const auto payloadOption = call->getString("payloadUrl");
  const auto payloadUrl = PreviewRegistry::parsePreviewPayloadUrl(payloadOption);
  // An absent or blank payloadUrl means a session without a payload and is accepted; just a text
  // with content that does not parse is refused.
  if (payloadOption && !text::trimmed(*payloadOption).empty() && !payloadUrl) {
    p_.loader.hidePreviewTransitionLoader("preview-session-invalid-payload");
    logger.error("startPreviewSession called with invalid payloadUrl");
    call->reject(PreviewRegistry::previewPayloadUrlRefusal(*payloadOption));
    return;
  }
  // The fallback must be saved before setAppId, since it records the app id the core holds at that
  // moment; in the other order the preview's id would be restored as the live one. The helpers
  // called in here take the registry lock again, so this relies on a lock that the same thread can
  // enter twice.
  const bool started = p_.registry.locked([&] {
    if (!preparePreviewFallback()) return false;
    if (appId) {
      context().core()->setAppId(*appId);
      p_.registry.setCurrentPreviewValue(previewAppIdDefaultsKey, appId);
      logger.info("Preview session using appId: " + text::escapedForLog(*appId));
    }
    p_.registry.setCurrentPreviewValue(previewPayloadUrlDefaultsKey, payloadUrl);
    if (payloadUrl) logger.info("Preview session using payload URL");
    p_.registry.setCurrentPreviewValue(previewNameDefaultsKey, PreviewRegistry::cleanPreviewValue(call->getString("name")));
    p_.registry.setCurrentPreviewValue(previewSourceDefaultsKey,
                                       PreviewRegistry::cleanPreviewValue(call->getString("source")));
    activatePreviewSession();
    return true;
  });
  // A false result means that the session was not activated and that no preview app id, payload,
  // name or source was written.
  if (!started) {
    p_.loader.hidePreviewTransitionLoader("preview-session-fallback-failed");
    call->reject("Could not save current bundle as preview fallback");
    return;
  }
  context().resolveWhenWritten(call);
}

// Saves the live state a later leave will need. With a session already on it returns true without
// writing: going from preview A to preview B keeps the live bundle as the fallback, where a second
// save would record A.
bool PreviewSessions::preparePreviewFallback() {
  return p_.registry.locked([&] {
    if (sessionEnabled()) return true;
    auto core = context().core();
    auto& logger = context().logger();
    auto& defaults = context().defaults();
    const BundleInfo current = core->getCurrentBundle();
    if (!core->setPreviewFallbackBundle(current.getId())) {
      logger.error("Could not save current bundle as preview fallback");
      return false;
    }
    // A next bundle that failed or was deleted is not worth returning to, so its key is removed.
    // restoreNextBundleAfterPreview then finds nothing saved and clears the next version.
    const BundleInfo next = core->getBundleInfo(defaults.string(BundleStore::NEXT_VERSION));
    if (next.isErrorStatus() || next.isDeleted()) defaults.removeObject(previewPreviousNextBundleDefaultsKey);
    else defaults.set(previewPreviousNextBundleDefaultsKey, next.getId());
    // Without a saved channel the live one could not be given back on leaving, so a failure here
    // stops the start before the app id and menu switches are stored.
    if (!p_.channelState.saveChannelForPreview()) {
      logger.error("Could not durably save the default channel preview snapshot");
      defaults.synchronize();
      return false;
    }
    const auto f = context().fields();
    // These are still the live values: the preview's app id is set later, and
    // activatePreviewSession forces the shake menu on after this.
    defaults.set(previewPreviousAppIdDefaultsKey, core->appId());
    defaults.set(previewPreviousShakeMenuDefaultsKey, f.shakeMenuEnabled);
    defaults.set(previewPreviousShakeChannelSelectorDefaultsKey, f.shakeChannelSelectorEnabled);
    defaults.synchronize();
    logger.info("Preview session started with fallback bundle: " + current.toString());
    return true;
  });
}

// Turns the session on, and expects preparePreviewFallback to have succeeded. The transition is
// cleared first because, while the session field is still off, that step sets the core's preview
// flag to false; run after setPreviewSession(true) but before the field changed, it would undo it.
// It also cancels a delayed clear left by an earlier leave.
void PreviewSessions::activatePreviewSession() {
  p_.loader.clearPreviewTransition();
  p_.loader.hidePreviewTransitionLoader("preview-session-started");
  p_.registry.locked([&] {
    // The alert is marked pending at each activation, so a switch between two previews announces
    // itself again. Fields, core flag and defaults change under one hold of the lock.
    context().update([](UpdaterFields& f) {
      f.previewSessionEnabled = true;
      f.previewSessionAlertPending = true;
      f.shakeMenuEnabled = true;
    });
    context().core()->setPreviewSession(true);
    auto& defaults = context().defaults();
    defaults.set(previewSessionDefaultsKey, true);
    defaults.set(previewSessionAlertPendingDefaultsKey, true);
    defaults.synchronize();
  });
  schedulePinchMenuGestureRefresh();
}

// Replaces the metadata of the preview shown before, so fields missing from the entry are
// overwritten with an empty value rather than kept.
void PreviewSessions::applyPreviewMetadata(const json& entry) {
  p_.registry.locked([&] {
    if (auto appId = PreviewRegistry::cleanPreviewValue(textOf(entry, "appId"))) {
      context().core()->setAppId(*appId);
      p_.registry.setCurrentPreviewValue(previewAppIdDefaultsKey, appId);
    } else {
      // An entry without an app id runs under the live one. After a preview that used its own id,
      // the core would otherwise keep that id for this bundle too. This reads the key written by
      // preparePreviewFallback, which must have run.
      restoreAppIdAfterPreview();
      p_.registry.setCurrentPreviewValue(previewAppIdDefaultsKey, std::nullopt);
    }
    p_.registry.setCurrentPreviewValue(previewPayloadUrlDefaultsKey, PreviewRegistry::cleanPreviewValue(textOf(entry, "payloadUrl")));
    p_.registry.setCurrentPreviewValue(previewNameDefaultsKey, PreviewRegistry::cleanPreviewValue(textOf(entry, "name")));
    p_.registry.setCurrentPreviewValue(previewSourceDefaultsKey, PreviewRegistry::cleanPreviewValue(textOf(entry, "source")));
    context().defaults().synchronize();
  });
}

namespace {

// What a switch into a preview may write before its reload: the session's keys and, when the
// switch begins the session, those of its saved live state.
constexpr const char* kSwitchKeys[] = {
    PreviewSessions::previewSessionDefaultsKey,
    PreviewSessions::previewSessionAlertPendingDefaultsKey,
    PreviewSessions::previewAppIdDefaultsKey,
    PreviewSessions::previewPayloadUrlDefaultsKey,
    PreviewSessions::previewNameDefaultsKey,
    PreviewSessions::previewSourceDefaultsKey,
    BundleStore::PREVIEW_FALLBACK_VERSION,
    PreviewSessions::previewPreviousNextBundleDefaultsKey,
    PreviewSessions::previewPreviousAppIdDefaultsKey,
    DefaultChannelState::previewPreviousDefaultChannelKey,
    DefaultChannelState::previewPreviousDefaultChannelWasSetKey,
    PreviewSessions::previewPreviousShakeMenuDefaultsKey,
    PreviewSessions::previewPreviousShakeChannelSelectorDefaultsKey,
};

}  // namespace

// What a failed switch has to put back. The channel selector switch is not among the fields
// because activation leaves it alone.
struct PreviewSessions::SwitchUndo {
  bool sessionOn = false;
  bool alertPending = false;
  bool shakeMenu = false;
  // Kept apart from sessionOn because the two can differ: after a leave the core flag stays on for
  // a while with the session already off.
  bool corePreview = false;
  std::string appId;
  // An empty optional records that the key was absent, which is restored by removing it.
  std::vector<std::pair<const char*, std::optional<json>>> keys;
  std::optional<DefaultChannelState::Snapshot> channelSnapshot;  // when the switch begins the session
};

// Has to run before preparePreviewFallback, which already overwrites several of the captured keys.
PreviewSessions::SwitchUndo PreviewSessions::captureSwitchUndo() {
  SwitchUndo undo;
  auto core = context().core();
  p_.registry.locked([&] {
    const auto f = context().fields();
    undo.sessionOn = f.previewSessionEnabled;
    undo.alertPending = f.previewSessionAlertPending;
    undo.shakeMenu = f.shakeMenuEnabled;
    undo.corePreview = core->previewSession();
    undo.appId = core->appId();
    for (const char* key : kSwitchKeys) undo.keys.emplace_back(key, context().defaults().object(key));
  });
  // With a session on, preparePreviewFallback returns before it saves the channel, so there is no
  // new snapshot to take back.
  if (!undo.sessionOn) undo.channelSnapshot = p_.channelState.previewSnapshot();
  return undo;
}

// Puts back session fields, app id, core flag and stored keys, but not the bundle pointers, which
// are the reloader's part.
void PreviewSessions::restoreSwitchUndo(const SwitchUndo& undo) {
  auto core = context().core();
  p_.registry.locked([&] {
    context().update([&](UpdaterFields& f) {
      f.previewSessionEnabled = undo.sessionOn;
      f.previewSessionAlertPending = undo.alertPending;
      f.shakeMenuEnabled = undo.shakeMenu;
    });
    core->setAppId(undo.appId);
    core->setPreviewSession(undo.corePreview);
    auto& defaults = context().defaults();
    // A key that was absent is removed, so a switch that failed to begin a session does not leave
    // saved live values behind it.
    for (const auto& [key, value] : undo.keys) {
      if (value) defaults.set(key, *value);
      else defaults.removeObject(key);
    }
    defaults.synchronize();
  });
  // A snapshot this switch took would restore its channel at the next launch, over later changes.
  if (undo.channelSnapshot) p_.channelState.putBackPreviewSnapshot(*undo.channelSnapshot);
  // The flag kept after an earlier leave falls as it would have; activating cancelled its clear.
  if (undo.corePreview && !undo.sessionOn) p_.loader.schedulePreviewTransitionClear();
  schedulePinchMenuGestureRefresh();
}

// Gives nullopt on success and otherwise the text for the caller to report. On each failure it has
// already restored the session and hidden the loader, so the caller has just to pass the text on.
std::optional<std::string> PreviewSessions::switchPreview(const std::string& id, const json& entry,
                                                          const std::string& reasonPrefix) {
  // All or nothing: a switch that fails leaves the session as it was, never on for a bundle that
  // is not shown (which would keep automatic updates and the watchdog off).
  const SwitchUndo undo = captureSwitchUndo();
  if (!preparePreviewFallback()) {
    restoreSwitchUndo(undo);
    p_.loader.hidePreviewTransitionLoader(reasonPrefix + "-fallback-failed");
    return "Could not save current bundle as preview fallback";
  }
  auto core = context().core();
  // Tells the two failures apart: it stays false when the core refuses the bundle, and is true
  // when the bundle was set but the reload then failed.
  bool set = false;
  // The session turns on with the switch, so the page loads inside it; a reload that fails puts
  // the pointers back, and the session after it.
  const bool shown = p_.reloader.switchWithReload(
      [&] {
        set = core->set(id);
        if (!set) return false;
        // Metadata and session flags follow the core's acceptance, so a refused bundle has changed
        // no more than the saved fallback state, which the undo covers.
        applyPreviewMetadata(entry);
        activatePreviewSession();
        return true;
      },
      false);
  if (!set) {
    restoreSwitchUndo(undo);
    p_.loader.hidePreviewTransitionLoader(reasonPrefix + "-failed");
    return "Preview " + id + " cannot be applied";
  }
  if (!shown) {
    restoreSwitchUndo(undo);
    p_.loader.hidePreviewTransitionLoader(reasonPrefix + "-reload-failed");
    return "Reload failed after setting preview " + id;
  }
  // Recording, the event and the alert wait until the page is shown, so a failed switch is neither
  // recorded nor announced.
  recordPreviewSession(core->getBundleInfo(id), std::nullopt);
  emitSet(core->getBundleInfo(id));
  schedulePreviewSessionAlert();
  return std::nullopt;
}

void PreviewSessions::setPreview(const CallPtr& call) {
  if (!context().fields().settings.allowPreview) {
    call->reject(previewNotAllowed("setPreview"));
    return;
  }
  auto id = call->getString("id");
  if (!id || id->empty()) {
    call->reject("setPreview called without id");
    return;
  }
  // Looked up before the loader is shown and the work queued, so an unknown id is refused at once
  // without an overlay flashing up.
  auto entry = p_.registry.previewListEntry(*id);
  if (!entry) {
    call->reject("Preview " + *id + " is not available locally");
    return;
  }
  p_.loader.showPreviewTransitionLoader("set-preview");
  // The plugin may be gone when the queue gets here. Locking alive comes before any use of this,
  // and the pointer is held until the switch ends; the call is still answered if the lock fails.
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async([alive = context().alive(), this, call, id = *id, entry = *entry] {
    auto plugin = alive.lock();
    if (!plugin) {
      call->reject("Preview " + id + " cannot be applied");
      return;
    }
    runtime::answerAtBoundary(call, [&] {
      if (auto failure = switchPreview(id, entry, "set-preview")) call->reject(*failure);
      else context().resolveWhenWritten(call);
    });
  });
}

// Runs the switch on the caller's thread, so the caller waits for the reload. switchPreview
// returns a text on failure, hence the negation: no text means true.
bool PreviewSessions::setPreviewFromMenu(const std::string& id) {
  if (!context().fields().settings.allowPreview) return false;
  auto entry = p_.registry.previewListEntry(id);
  if (!entry) return false;
  p_.loader.showPreviewTransitionLoader("set-preview-menu");
  return !switchPreview(id, *entry, "set-preview-menu");
}

void PreviewSessions::resetPreview(const CallPtr& call) {
  // Without a session there is nothing to leave, so the call succeeds and repeating it does no
  // harm.
  if (!sessionEnabled()) {
    call->resolve();
    return;
  }
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async([alive = context().alive(), this, call] {
    auto plugin = alive.lock();
    if (!plugin) {
      call->reject("Could not leave preview session");
      return;
    }
    runtime::answerAtBoundary(call, [&] {
      p_.loader.showPreviewTransitionLoader("leave-preview-session");
      // On failure the overlay is taken down here. On success it is left up for a later hide or
      // its own time-out to remove.
      if (leavePreviewSession()) {
        context().resolveWhenWritten(call);
      } else {
        p_.loader.hidePreviewTransitionLoader("leave-preview-session-failed");
        call->reject("Could not leave preview session");
      }
    });
  });
}

// ---- Leaving ----

bool PreviewSessions::bundleIsInstallable(const BundleInfo& bundle) const {
  // The builtin bundle passes without the existence check, but an error status rules out any
  // bundle, builtin included.
  return !bundle.isErrorStatus() && (bundle.isBuiltin() || context().core()->bundleExists(bundle.getId()));
}

// Picks the bundle to show on leaving: the saved fallback if it can be installed, else the builtin
// one. If the saved bundle no longer exists, for example, a warning is logged and builtin is
// returned; nullopt means that builtin failed the check too.
std::optional<BundleInfo> PreviewSessions::previewFallbackForLeaving(const std::string& reason) {
  auto core = context().core();
  auto& logger = context().logger();
  auto fallback = core->getPreviewFallbackBundle();
  if (fallback && bundleIsInstallable(*fallback)) return fallback;
  if (!fallback) logger.warn("No preview fallback bundle available for " + reason + ". Falling back to builtin bundle.");
  else if (fallback->isErrorStatus())
    logger.warn("Preview fallback bundle is in error state for " + reason + ". Falling back to builtin bundle.");
  else logger.warn("Preview fallback bundle is not installable for " + reason + ". Falling back to builtin bundle.");
  BundleInfo builtin = core->getBundleInfo(std::string(BundleInfo::ID_BUILTIN));
  if (bundleIsInstallable(builtin)) return builtin;
  logger.error("Builtin bundle is not available to leave preview for " + reason);
  return std::nullopt;
}

// Restores the live state and switches the session off; it changes no page, so leavePreviewSession
// calls it after the live bundle is shown. The flag argument keeps the core in preview mode while
// that bundle loads.
void PreviewSessions::endPreviewSession(bool keepCorePreviewFlag) {
  auto& defaults = context().defaults();
  auto& logger = context().logger();
  const auto config = context().config();
  // Read up front because clearPreviewSessionKeys removes both saved switches. The saved value
  // wins over the configuration: stored false with a configured true gives false. With nothing
  // stored and no bridge the result is false.
  const bool shakeMenu = storedBool(defaults, previewPreviousShakeMenuDefaultsKey)
                             .value_or(context().bridge() ? config.getBoolean("shakeMenu", false) : false);
  const bool selector =
      storedBool(defaults, previewPreviousShakeChannelSelectorDefaultsKey)
          .value_or(context().bridge() ? config.getBoolean("allowShakeChannelSelector", false) : false);
  restoreNextBundleAfterPreview();
  restoreAppIdAfterPreview();
  // A failed restore does not stop the leave. The snapshot keys survive clearPreviewSessionKeys as
  // long as the snapshot is held, which leaves something for the retry to use.
  if (!p_.channelState.restoreChannelAfterPreview()) logger.warn("Default channel preview restore will retry on next launch");
  p_.registry.locked([&] {
    context().update([](UpdaterFields& f) {
      f.previewSessionEnabled = false;
      f.previewSessionAlertPending = false;
    });
    // The session field must already be false here: clearPreviewTransition resets the core's flag
    // just when it finds the session off.
    if (keepCorePreviewFlag) context().core()->setPreviewSession(true);
    else p_.loader.clearPreviewTransition();
    context().update([&](UpdaterFields& f) {
      f.shakeMenuEnabled = shakeMenu;
      f.shakeChannelSelectorEnabled = selector;
    });
    defaults.removeObject(BundleStore::PREVIEW_FALLBACK_VERSION);
    defaults.synchronize();
    clearPreviewSessionKeys();
  });
  // The flag kept for the live bundle's load falls at its ready report, and at the latest once the
  // ready time-out has passed, so updates and statistics never stay off.
  if (keepCorePreviewFlag) p_.loader.schedulePreviewTransitionClear();
  schedulePinchMenuGestureRefresh();
  logger.info("Preview session ended");
}

bool PreviewSessions::leavePreviewSession() {
  auto core = context().core();
  // Taken before the reset, after which the current bundle is the fallback and the preview's name
  // could not be read from it.
  const std::string previous = versionNameOf(core->getCurrentBundle());
  // The page goes first and the session ends after it. If the fallback cannot be shown, the
  // session and its saved state remain, so leaving can be tried again.
  if (!resetToPreviewFallback()) return false;
  endPreviewSession(true);
  // Sent once the live app id is back; the preview flag kept while the live bundle loads would
  // drop it, yet the return to the live bundle is the live application's.
  core->sendStatsDuringPreview("reset", core->getCurrentBundle().getVersion(), previous);
  return true;
}

bool PreviewSessions::resetToPreviewFallback() {
  auto bridge = context().bridge();
  auto controller = bridge ? bridge->viewController() : nullptr;
  // Without a view controller and its bridge there is no page to reload, so this stops before any
  // bundle is staged.
  if (!controller || !controller->bridge()) return false;
  auto bundle = previewFallbackForLeaving("leave preview");
  if (!bundle) return false;
  auto core = context().core();
  context().logger().info("Resetting to preview fallback bundle: " + bundle->toString());
  // Separates a staging failure, which gets its own log line, from a reload failure; the caller
  // sees false for both.
  bool staged = false;
  const bool shown = p_.reloader.switchWithReload(
      [&] {
        staged = core->applyBundleForPreview(*bundle);
        return staged;
      },
      false);
  if (!staged) context().logger().error("Could not stage preview fallback bundle");
  if (!shown) return false;
  emitSet(*bundle);
  return true;
}

// Removes the session's stored keys. The restore steps read several of them, so callers run those
// first.
void PreviewSessions::clearPreviewSessionKeys() {
  p_.registry.locked([&] {
    const bool snapshotHeld = p_.channelState.hasDefaultChannelPreviewSnapshot();
    auto& defaults = context().defaults();
    defaults.removeObject(BundleStore::PREVIEW_FALLBACK_VERSION);
    defaults.synchronize();
    for (const char* key : {previewSessionDefaultsKey, previewPreviousShakeMenuDefaultsKey,
                            previewPreviousShakeChannelSelectorDefaultsKey, previewPreviousNextBundleDefaultsKey,
                            previewPreviousAppIdDefaultsKey})
      defaults.removeObject(key);
    // While a channel snapshot is held its two keys stay, since without them the live channel
    // could not be restored at the next launch.
    if (!snapshotHeld) {
      defaults.removeObject(DefaultChannelState::previewPreviousDefaultChannelKey);
      defaults.removeObject(DefaultChannelState::previewPreviousDefaultChannelWasSetKey);
    }
    p_.registry.clearCurrentPreview();
    defaults.removeObject(previewSessionAlertPendingDefaultsKey);
    defaults.synchronize();
  });
}

// Brings back the next bundle saved at the start. If none was saved, or the core refuses it, the
// next version is cleared, so one chosen during the preview does not outlive it.
void PreviewSessions::restoreNextBundleAfterPreview() {
  auto& defaults = context().defaults();
  auto previous = defaults.string(previewPreviousNextBundleDefaultsKey);
  if (previous && !previous->empty()) {
    if (context().core()->setNextBundle(*previous)) return;
    context().logger().warn("Could not restore pre-preview next bundle: " + *previous);
  }
  defaults.removeObject(BundleStore::NEXT_VERSION);
  defaults.synchronize();
}

// With nothing saved the core keeps its present app id. The saved key is left in place, because
// applyPreviewMetadata can need it again within the same session.
void PreviewSessions::restoreAppIdAfterPreview() {
  auto previous = context().defaults().string(previewPreviousAppIdDefaultsKey);
  if (!previous || previous->empty()) return;
  context().core()->setAppId(*previous);
  context().logger().info("Restored appId after preview: " + text::escapedForLog(*previous));
}

// ---- Start-up tidying ----

void PreviewSessions::menuSwitchesFromConfig(bool withGesture) {
  // Without a bridge the configuration is not consulted: both switches go off and the gesture
  // becomes "shake". The gesture setting changes just when withGesture is true.
  const bool hasBridge = static_cast<bool>(context().bridge());
  const auto config = context().config();
  const bool shakeMenu = hasBridge && config.getBoolean("shakeMenu", false);
  const bool selector = hasBridge && config.getBoolean("allowShakeChannelSelector", false);
  const std::string gesture =
      hasBridge ? normalizeShakeMenuGesture(config.getString("shakeMenuGesture")) : std::string("shake");
  context().update([&](UpdaterFields& f) {
    f.shakeMenuEnabled = shakeMenu;
    f.shakeChannelSelectorEnabled = selector;
    if (withGesture) f.settings.shakeMenuGesture = gesture;
  });
}

void PreviewSessions::disablePreviewSessionByConfig() {
  auto& logger = context().logger();
  logger.info("Preview session disabled by config; restoring preview fallback");
  // Applies the fallback without reloading a page. The session is switched off below even when no
  // bundle could be found, so the configuration wins either way.
  if (auto bundle = previewFallbackForLeaving("preview disabled")) context().core()->applyBundleForPreview(*bundle);
  else logger.warn("Could not restore preview fallback while disabling preview");
  restoreNextBundleAfterPreview();
  restoreAppIdAfterPreview();
  if (!p_.channelState.restoreChannelAfterPreview()) logger.warn("Default channel preview restore will retry on next launch");
  context().update([](UpdaterFields& f) {
    f.previewSessionEnabled = false;
    f.previewSessionAlertPending = false;
    f.isLeavingPreviewForIncomingLink = false;
  });
  // Switched off at once, unlike in leavePreviewSession, because no reload is started here whose
  // load the flag would have to cover.
  context().core()->setPreviewSession(false);
  p_.loader.hidePreviewTransitionLoader("preview-session-disabled");
  menuSwitchesFromConfig(true);
  schedulePinchMenuGestureRefresh();
  // Comes last, as the restores above read the saved next bundle and app id from the keys removed
  // here.
  clearPreviewSessionKeys();
}

void PreviewSessions::clearPreviewSessionAfterNativeBuildChange() {
  auto core = context().core();
  // One leftover is enough: a session, a fallback or a registry entry. With none of them the
  // method returns, so an ordinary next bundle is not cleared.
  const bool held = sessionEnabled() || core->getPreviewFallbackBundle().has_value() ||
                    !p_.registry.readPreviewRegistry().empty();
  if (!held) return;
  auto& logger = context().logger();
  auto& defaults = context().defaults();
  logger.info("Native build changed; clearing preview session state");
  context().update([](UpdaterFields& f) {
    f.previewSessionEnabled = false;
    f.previewSessionAlertPending = false;
    f.isLeavingPreviewForIncomingLink = false;
  });
  core->setPreviewSession(false);
  menuSwitchesFromConfig(true);
  schedulePinchMenuGestureRefresh();
  restoreAppIdAfterPreview();
  if (!p_.channelState.restoreChannelAfterPreview()) logger.warn("Default channel preview restore will retry on next launch");
  defaults.removeObject(BundleStore::PREVIEW_FALLBACK_VERSION);
  defaults.synchronize();
  // The next version is dropped rather than restored, and the fallback is forgotten without being
  // applied. The app id and channel do go back to their saved values.
  defaults.removeObject(BundleStore::NEXT_VERSION);
  defaults.synchronize();
  clearPreviewSessionKeys();
  p_.registry.removeAll();
}

// ---- Reload from the menu ----

BundleInfo PreviewSessions::downloadPreviewBundle(const PreviewPayload& payload) {
  // Turns a payload into a download. Absent version, session key and checksum are passed on as
  // empty strings, and unusable input throws, which refreshPreviewFromPayload catches.
  const std::string version = payload.version.value_or("");
  const bool hasManifest = payload.manifest && !payload.manifest->empty();
  const bool hasUrl = payload.url && !payload.url->empty();
  if (!hasUrl && !hasManifest) throw makePreviewError("Preview payload is missing download information");
  // A manifest's files are checked one by one; an archive comes only over http or https.
  std::string url = hasUrl ? *payload.url : placeholderArchiveUrl;
  if (!hasManifest && !PreviewRegistry::parsePreviewDownloadUrl(url)) throw makePreviewError("Invalid download URL");
  // A manifest that is empty while an archive is named would install nothing: the archive is used.
  std::optional<std::vector<ManifestEntry>> manifest = hasManifest ? payload.manifest : std::nullopt;
  return p_.download.downloadAndVerify(url, version, payload.sessionKey.value_or(""), payload.checksum.value_or(""),
                                       manifest, true);
}

// Fetches the payload and moves to its bundle if the version differs. Any standard exception on
// the way is logged and becomes false. It writes no session flags or preview keys itself, so a
// failure needs no undo of the kind switchPreview has.
bool PreviewSessions::refreshPreviewFromPayload(const std::string& url) {
  auto core = context().core();
  try {
    const PreviewPayload payload = p_.payloads.fetchPreviewPayload(url);
    if (!payload.version || payload.version->empty()) throw makePreviewError("Preview payload is missing a version");
    const bool hasManifest = payload.manifest && !payload.manifest->empty();
    // Checked before the versions are compared, so a payload naming nothing to download fails even
    // when its version is already on screen.
    if ((!payload.url || payload.url->empty()) && !hasManifest)
      throw makePreviewError("Preview payload is missing download information");
    // With "1.4.2" on screen and "1.4.2" in the payload the page is just reloaded; "1.4.3" leads
    // to a download and a switch.
    if (versionNameOf(core->getCurrentBundle()) == *payload.version) {
      context().logger().info("Preview payload unchanged, reloading current bundle");
      return p_.reloader.reloadWithWatchdog();
    }
    const BundleInfo bundle = downloadPreviewBundle(payload);
    bool set = false;
    const bool shown = p_.reloader.switchWithReload(
        [&] {
          set = core->set(bundle.getId());
          return set;
        },
        false);
    if (!set) throw makePreviewError("Downloaded preview bundle cannot be applied");
    if (!shown) throw makePreviewError("Reload failed after updating preview");
    // Recorded once shown: a failed reload leaves the registry naming the bundle on screen.
    recordPreviewSession(core->getBundleInfo(bundle.getId()), std::nullopt);
    emitSet(core->getBundleInfo(bundle.getId()));
    return true;
  } catch (const std::exception& e) {
    context().logger().error(std::string("Could not refresh preview session: ") + text::escapedForLog(e.what()));
    return false;
  }
}

bool PreviewSessions::reloadPreviewSession() {
  p_.loader.showPreviewTransitionLoader("reload-preview-session");
  // The URL is read under the lock that its writers hold, while the fetch and download run after
  // the lock is released. If it is missing or does not parse, the current bundle is simply
  // reloaded.
  const auto url =
      PreviewRegistry::parsePreviewPayloadUrl(p_.registry.locked([&] { return context().defaults().string(previewPayloadUrlDefaultsKey); }));
  const bool ok = url ? refreshPreviewFromPayload(*url) : p_.reloader.reloadWithWatchdog();
  if (!ok) p_.loader.hidePreviewTransitionLoader("reload-preview-session-failed");
  return ok;
}

// ---- The one-time alert ----

void PreviewSessions::schedulePreviewSessionAlert() {
  // The test and the clearing of the pending flag happen in one update, so of two callers arriving
  // together the first gets due as true and the second false: one alert, not two.
  bool due = false;
  p_.registry.locked([&] {
    context().update([&](UpdaterFields& f) {
      due = f.previewSessionEnabled && f.previewSessionAlertPending;
      if (due) f.previewSessionAlertPending = false;
    });
    if (!due) return;
    context().defaults().set(previewSessionAlertPendingDefaultsKey, false);
    context().defaults().synchronize();
  });
  if (!due) return;
  auto item = dispatch::WorkItem::make(context().whileAlive([this] { showPreviewSessionAlert(); }));
  // The flag is already cleared when the delay starts. If the alert then finds no free window,
  // showPreviewSessionAlert sets the flag again.
  item->dispatchAfter(dispatch::mainQueue(), std::chrono::milliseconds(kAlertDelayMilliseconds));
}

void PreviewSessions::showPreviewSessionAlert() {
  dispatch::requireMainThread("PreviewSessions::showPreviewSessionAlert");
  // The session may have ended during the delay, and the alert would then describe a menu for a
  // preview no longer on.
  if (!sessionEnabled()) return;
  auto window = p_.alerts.activeWindow();
  if (!window || MenuAlerts::hasDialogOnTop(window)) {
    // It waits for the next reload or switch.
    p_.registry.locked([&] {
      context().update([](UpdaterFields& f) { f.previewSessionAlertPending = true; });
      context().defaults().set(previewSessionAlertPendingDefaultsKey, true);
      context().defaults().synchronize();
    });
    return;
  }
  // Any gesture setting other than "threeFingerPinch" gets the shake wording.
  const bool pinch = context().read([](const UpdaterFields& f) { return f.settings.shakeMenuGesture; }) == "threeFingerPinch";
  p_.alerts.presentOnTopViewController(
      window, {platform::ui::AlertStyle::Alert, "Preview started",
               pinch ? "Three-finger pinch to open menu." : "Shake to open menu.", {{"Got it"}}, std::nullopt, false});
}

}  // namespace updater::plugin
