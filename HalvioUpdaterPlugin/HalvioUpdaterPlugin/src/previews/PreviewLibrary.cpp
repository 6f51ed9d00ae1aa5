/*
 * Serves the page's requests to list, delete, check and update saved previews, and refuses them
 * while allowPreview is off. Deletion is decided under the registry's lock, so the session check
 * and the removal see one state. Checking and updating share one path: the id and the stored
 * payload address are validated first, then a background job fetches the payload and compares
 * versions. An update also downloads the new bundle and moves the preview's record to it, with a
 * live reload when that preview is on screen.
 */
#include "updater/plugin/previews/PreviewLibrary.h"

#include "updater/plugin/base/PluginHelpers.h"

#include "updater/records/Text.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
using json = nlohmann::json;

bool PreviewLibrary::allowed() const {
  return p_.context.read([](const UpdaterFields& f) { return f.settings.allowPreview; });
}

void PreviewLibrary::listPreviews(const CallPtr& call) {
  if (!allowed()) {
    call->reject(previewNotAllowed("listPreviews"));
    return;
  }
  auto core = p_.context.core();
  json previews = json::array();
  std::optional<json> current;
  for (auto& entry : p_.registry.listPreviewEntries()) {
    // Copied here because the next line moves the entry into the array.
    if (!current && entry.value("isActive", false)) current = entry;
    previews.push_back(std::move(entry));
  }
  json result = {{"previews", previews}, {"currentBundle", core->getCurrentBundle().toJSON()}};
  // The keys current and liveBundle are left out, not set to null, when there is nothing to
  // report.
  if (current) result["current"] = *current;
  if (auto live = core->getPreviewFallbackBundle()) result["liveBundle"] = live->toJSON();
  call->resolve(result);
}

void PreviewLibrary::deletePreview(const CallPtr& call) {
  if (!allowed()) {
    call->reject(previewNotAllowed("deletePreview"));
    return;
  }
  auto id = call->getString("id");
  if (!id || id->empty()) {
    call->reject("deletePreview called without id");
    return;
  }
  auto core = p_.context.core();
  // Decided under the registry's lock, so a session starting meanwhile is seen.
  const auto outcome = p_.registry.locked([&]() -> std::optional<std::pair<bool, bool>> {
    // An empty result stands for this refusal, which keeps it apart from a pair of false values,
    // the answer for an id that has no record.
    if (p_.sessions.sessionEnabled() && *id == core->getCurrentBundleId()) return std::nullopt;
    const bool removed = p_.registry.removePreview(*id);
    const auto live = core->getPreviewFallbackBundle();
    const std::string next = core->getBundleInfo(p_.context.defaults().string(BundleStore::NEXT_VERSION)).getId();
    bool deleted = false;
    // The bundle's files go only if a record was removed, so an id that is no saved preview
    // deletes nothing. The built-in bundle, the live fallback and the bundle set as next are kept,
    // and the answer is then removed true, deleted false.
    if (removed && *id != BundleInfo::ID_BUILTIN && !(live && live->getId() == *id) && *id != next)
      deleted = core->deleteBundle(*id, false);
    return std::make_pair(removed, deleted);
  });
  if (!outcome) {
    call->reject("Cannot delete the active preview");
    return;
  }
  p_.context.resolveWhenWritten(call, {{"removed", outcome->first}, {"deleted", outcome->second}});
}

void PreviewLibrary::checkPreviewUpdate(const CallPtr& call) { startPreviewUpdate(call, false); }
void PreviewLibrary::updatePreview(const CallPtr& call) { startPreviewUpdate(call, true); }

void PreviewLibrary::startPreviewUpdate(const CallPtr& call, bool apply) {
  if (!allowed()) {
    call->reject(previewNotAllowed("Preview updates"));
    return;
  }
  auto id = call->getString("id");
  if (!id || id->empty()) {
    call->reject("Preview update called without id");
    return;
  }
  // The stored address goes through the same parser again, so a record holding an unacceptable one
  // ends in the same rejection as a record without any.
  auto entry = p_.registry.previewListEntry(*id);
  std::optional<std::string> url;
  if (entry && entry->contains("payloadUrl") && (*entry)["payloadUrl"].is_string())
    url = PreviewRegistry::parsePreviewPayloadUrl((*entry)["payloadUrl"].get<std::string>());
  if (!url) {
    call->reject("Preview " + *id + " has no payloadUrl to update from");
    return;
  }
  // The block holds a bare this, so it locks the alive token first and keeps it until it ends. If
  // the plugin is gone, the call is still answered.
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async(
      [alive = p_.context.alive(), this, call, url = *url, id = *id, apply, entry = *entry] {
        auto plugin = alive.lock();
        if (!plugin) {
          call->reject("Could not update preview: the plugin is gone");
          return;
        }
        try {
          const auto answer = runPreviewUpdate(url, id, apply, entry);
          if (apply) p_.context.resolveWhenWritten(call, answer);
          else call->resolve(answer);
        } catch (const std::exception& e) {
          // The log gets the escaped text, while the page gets the version prepared by forPage.
          const std::string message = std::string("Could not update preview: ") + e.what();
          p_.context.logger().error(text::escapedForLog(message));
          call->reject(p_.context.forPage(message));
        }
      });
}

json PreviewLibrary::runPreviewUpdate(const std::string& url, const std::string& id, bool apply, const json& entry) {
  const PreviewPayload payload = p_.payloads.fetchPreviewPayload(url);
  if (!payload.version || payload.version->empty())
    throw makePreviewError("Preview payload is missing a version");
  auto core = p_.context.core();
  const BundleInfo bundle = core->getBundleInfo(id);
  // Versions are compared for equality, not order: with 1.2.0 saved and 1.1.0 in the payload, an
  // update is offered.
  const bool upToDate = versionNameOf(bundle) == *payload.version;
  // A check stops here in either case, so it never downloads; an update stops only when the
  // versions match.
  if (upToDate || !apply)
    return {{"preview", entry}, {"latestVersion", *payload.version}, {"upToDate", upToDate}, {"updated", false},
            {"bundle", bundle.toJSON()}};
  const BundleInfo fresh = p_.sessions.downloadPreviewBundle(payload);
  // Read after the download, since the session or the current bundle may have changed while it
  // ran.
  const bool running = p_.sessions.sessionEnabled() && id == core->getCurrentBundleId();
  json newEntry;
  // A preview that is not on screen needs no reload; only its record moves from the old id to the
  // new bundle.
  if (!running) {
    newEntry = p_.sessions.recordPreviewSession(fresh, id);
  } else {
    // Separates a bundle that could not be set from a reload that failed, as each has its own
    // error.
    bool set = false;
    const bool shown = p_.reloader.switchWithReload(
        [&] {
          set = core->set(fresh.getId());
          return set;
        },
        false);
    if (!set) throw makePreviewError("Downloaded preview bundle cannot be applied");
    if (!shown) throw makePreviewError("Reload failed after updating preview");
    // Moved once shown: a failed reload leaves the record with the bundle on screen.
    newEntry = p_.sessions.recordPreviewSession(core->getBundleInfo(fresh.getId()), id);
    p_.context.owner().notifyListeners("set", {{"bundle", core->getBundleInfo(fresh.getId()).toJSON()}}, true);
    p_.sessions.schedulePreviewSessionAlert();
  }
  // Here upToDate describes the state before the update, which is why it is false although updated
  // is true.
  return {{"preview", newEntry}, {"latestVersion", *payload.version}, {"upToDate", false}, {"updated", true},
          {"bundle", core->getBundleInfo(fresh.getId()).toJSON()}};
}

}  // namespace updater::plugin
