/*
 * Ends preview sessions, puts back the default channel they replaced and answers the page's
 * preview calls. Session state is held in three places, the stored defaults, the core and the
 * in-memory fields, and the methods that end a session clear it in all three so that they agree.
 * The channel is restored from a snapshot file under the channel state's lock, in an order that
 * allows a broken attempt to be repeated. Page calls first pass through refuse, which answers them
 * itself when previews are not allowed.
 */
#include "updater/plugin/PreviewSessions.h"

#include "updater/plugin/PluginHelpers.h"

#include "updater/records/IsoDateFormatter.h"

#include <algorithm>
#include <cctype>

namespace updater::plugin {

namespace {

const char* kPreviewUpdatesNotAllowed =
    "Preview updates not allowed. Set allowPreview to true in your config to enable it.";

std::string notAllowed(const std::string& method) {
  return method + " not allowed. Set allowPreview to true in your config to enable it.";
}

}  // namespace

void PreviewSessions::schedulePinchMenuGestureRefresh() {
  // The desktop has no pinch recogniser on the web view yet; the switches are kept for the menu.
}

// Goes back to the bundle that was live before the preview, if one is recorded, and then forgets
// it, so that a second call does not switch bundles again. It changes state without reloading the
// web view.
void PreviewSessions::disablePreviewSessionByConfig() {
  auto core = context_.core();
  if (auto fallback = core->getPreviewFallbackBundle()) {
    if (fallback->isBuiltin()) core->resetBundleState();
    else core->switchToBundle(*fallback);
    core->setPreviewFallbackBundle(std::nullopt);
  }
  auto& defaults = context_.defaults();
  defaults.removeObject(previewSessionDefaultsKey);
  defaults.removeObject(previewSessionAlertPendingDefaultsKey);
  defaults.synchronize();
  core->setPreviewSession(false);
  context_.update([](UpdaterFields& f) {
    f.previewSessionEnabled = false;
    f.previewSessionAlertPending = false;
  });
}

// True means that nothing is left to restore: the channel was put back now, or the snapshot was
// already marked as cleared. False means that the restore could not be completed and the snapshot
// has not been confirmed as used up.
bool PreviewSessions::restoreDefaultChannelAfterPreview() {
  auto& logger = context_.logger();
  if (context_.fields().defaultChannelCleanupMustRetry) {
    logger.warn("Skipping default channel preview restore until cleanup retries");
    return false;
  }
  auto stateFile = channelState_.stateFileURL();
  auto snapshotFile = channelState_.previewSnapshotFileURL();
  if (!stateFile || !snapshotFile) return false;
  using Kind = DefaultChannelState::Snapshot::Kind;
  DefaultChannelState::Snapshot snapshot;
  channelState_.withLock([&] { snapshot = channelState_.readPreviewSnapshot(*snapshotFile); });
  if (snapshot.kind == Kind::cleared) return true;
  if (snapshot.kind == Kind::invalid) {
    logger.warn("Cannot restore default channel from an unreadable preview snapshot");
    return false;
  }
  auto& defaults = context_.defaults();
  // With no snapshot file, the older values in the defaults are written to one first, and the
  // restore then goes on as usual. A set flag with "beta" gives a stored "beta"; an unset flag
  // gives a stored snapshot without a channel, which means the configured default.
  if (snapshot.kind == Kind::missing) {
    bool wasSet = defaults.boolean(DefaultChannelState::previewPreviousDefaultChannelWasSetKey);
    std::optional<std::string> channel =
        wasSet ? defaults.string(DefaultChannelState::previewPreviousDefaultChannelKey) : std::nullopt;
    bool migrated = true;
    channelState_.withLock([&] {
      try {
        channelState_.writeSnapshotFile(channel, true, *snapshotFile);
      } catch (const std::exception& e) {
        logger.warn(std::string("Cannot migrate default channel preview snapshot: ") + e.what());
        migrated = false;
      }
    });
    // Stops before the state file is touched, so the values in the defaults remain the source for
    // a later attempt.
    if (!migrated) return false;
    snapshot = {Kind::stored, channel};
  }
  const std::optional<std::string> saved = snapshot.channel;
  bool committed = true;
  std::string failure;
  channelState_.withLock([&] {
    try {
      // The channel is written before the snapshot is marked as cleared. If the second write
      // fails, the snapshot can still supply the channel for another attempt; the reverse order
      // could lose it.
      writeExcludedFromBackup(*stateFile, saved.value_or(""), true);
      // Writes a single zero byte. A string built from the literal "\0" would have length zero, so
      // the count and character form is needed.
      writeExcludedFromBackup(*snapshotFile, std::string(1, '\0'), true);
    } catch (const std::exception& e) {
      failure = e.what();
      // An exception does not prove that the contents were not written, so both files are read
      // back. The restore counts as committed when the state file holds the saved channel and the
      // snapshot reads as cleared.
      auto state = channelState_.readStateFile(*stateFile);
      auto after = channelState_.readPreviewSnapshot(*snapshotFile);
      committed = state.exists && state.readable && state.value == saved && after.kind == Kind::cleared;
    }
  });
  // Brings the defaults and the core in line with the restored channel. It runs on a failed write
  // too, so the running application uses the right channel even when the files could not be
  // settled.
  auto apply = [&] {
    if (saved) {
      defaults.set(DefaultChannelState::defaultChannelDefaultsKey, *saved);
      context_.core()->setDefaultChannel(*saved);
      logger.info("Restored defaultChannel after preview");
    } else {
      defaults.removeObject(DefaultChannelState::defaultChannelDefaultsKey);
      context_.core()->setDefaultChannel(context_.config().getString("defaultChannel", "").value_or(""));
      logger.info("Restored defaultChannel after preview to config value");
    }
  };
  if (failure.empty()) {
    apply();
    return true;
  }
  if (committed) {
    logger.warn("Default channel preview restore committed before metadata update failed");
    apply();
    return true;
  }
  logger.warn("Cannot durably restore default channel after preview: " + failure);
  apply();
  return false;
}

// Drops the stored preview keys, including the session list and the preview app id, and sets the
// shake switches back to their configured values. The current bundle is not switched here.
void PreviewSessions::clearPreviewSessionAfterNativeBuildChange() {
  auto& defaults = context_.defaults();
  for (const char* key : {previewSessionDefaultsKey, previewSessionAlertPendingDefaultsKey,
                          previewPreviousNextBundleDefaultsKey, previewSessionsDefaultsKey, previewAppIdDefaultsKey})
    defaults.removeObject(key);
  defaults.synchronize();
  context_.core()->setPreviewFallbackBundle(std::nullopt);
  context_.core()->setPreviewSession(false);
  const auto config = context_.config();
  context_.update([&](UpdaterFields& f) {
    f.previewSessionEnabled = false;
    f.shakeMenuEnabled = config.getBoolean("shakeMenu", false);
    f.shakeChannelSelectorEnabled = config.getBoolean("allowShakeChannelSelector", false);
  });
}

void PreviewSessions::schedulePreviewSessionAlert() {
  const auto f = context_.fields();
  if (!f.previewSessionEnabled || !f.previewSessionAlertPending) return;
  // Both copies of the flag are cleared, so the notice appears once per session start and not
  // again on a later call or launch.
  context_.update([](UpdaterFields& fields) { fields.previewSessionAlertPending = false; });
  context_.defaults().set(previewSessionAlertPendingDefaultsKey, false);
  context_.defaults().synchronize();
  context_.logger().info("Preview started");
}

// True means that the call has already been rejected, so the caller must return without answering
// it a second time.
bool PreviewSessions::refuse(const CallPtr& call, const std::string& message) {
  if (context_.fields().settings.allowPreview) return false;
  context_.logger().error(message);
  call->reject(message);
  return true;
}

void PreviewSessions::notAvailable(const CallPtr& call) {
  call->unimplemented(call->methodName() + " is not available in this version");
}

void PreviewSessions::startPreviewSession(const CallPtr& call) {
  if (!refuse(call, notAllowed("startPreviewSession"))) notAvailable(call);
}
void PreviewSessions::listPreviews(const CallPtr& call) {
  if (refuse(call, notAllowed("listPreviews"))) return;
  auto core = context_.core();
  nlohmann::json previews = nlohmann::json::array();
  std::optional<nlohmann::json> current;
  for (auto& entry : registry_.listPreviewEntries()) {
    // The test and the copy come before the move on the next line, which leaves entry without its
    // contents. The first active entry wins.
    if (!current && entry.value("isActive", false)) current = entry;
    previews.push_back(std::move(entry));
  }
  nlohmann::json result = {{"previews", previews}, {"currentBundle", core->getCurrentBundle().toJSON()}};
  if (current) result["current"] = *current;
  if (auto live = core->getPreviewFallbackBundle()) result["liveBundle"] = live->toJSON();
  call->resolve(result);
}
void PreviewSessions::setPreview(const CallPtr& call) {
  if (!refuse(call, notAllowed("setPreview"))) notAvailable(call);
}
// Removes the preview from the registry, and its bundle too unless something else still needs it.
// The answer reports the two steps apart: for a preview that is also the next bundle, removed can
// be true while deleted is false.
void PreviewSessions::deletePreview(const CallPtr& call) {
  if (refuse(call, notAllowed("deletePreview"))) return;
  auto id = call->getString("id");
  if (!id || id->empty()) {
    call->reject("deletePreview called without id");
    return;
  }
  auto core = context_.core();
  if (context_.fields().previewSessionEnabled && *id == core->getCurrentBundleId()) {
    call->reject("Cannot delete the active preview");
    return;
  }
  const bool removed = registry_.removePreview(*id);
  const auto live = core->getPreviewFallbackBundle();
  const std::string next = core->getBundleInfo(context_.defaults().string(BundleStore::NEXT_VERSION)).getId();
  bool deleted = false;
  // The builtin bundle, the live bundle to return to and the staged next bundle are kept, since
  // deleting one would leave a reference to a bundle that is gone.
  if (removed && *id != BundleInfo::ID_BUILTIN && !(live && live->getId() == *id) && *id != next)
    deleted = core->deleteBundle(*id, false);
  call->resolve({{"removed", removed}, {"deleted", deleted}});
}
void PreviewSessions::checkPreviewUpdate(const CallPtr& call) {
  if (!refuse(call, kPreviewUpdatesNotAllowed)) notAvailable(call);
}
void PreviewSessions::updatePreview(const CallPtr& call) {
  if (!refuse(call, kPreviewUpdatesNotAllowed)) notAvailable(call);
}

void PreviewSessions::resetPreview(const CallPtr& call) {
  // With no session on there is nothing to leave.
  if (!context_.fields().previewSessionEnabled && !context_.core()->previewSession()) {
    call->resolve();
    return;
  }
  call->reject("Could not leave preview session");
}

}  // namespace updater::plugin
