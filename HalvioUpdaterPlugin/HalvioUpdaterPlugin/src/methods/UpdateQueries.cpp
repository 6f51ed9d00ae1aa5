/*
 * Asks the update server what is new, works out which files of a bundle are missing and how large
 * they are, and starts update checks. Queries check their arguments on the calling thread, then
 * run through inBackground, which saves the call so it can be answered later. getLatest sorts the
 * server's answer into a resolved or a rejected call. triggerUpdateCheck is different: it answers
 * at once with a status word and leaves the work to run_.
 */
#include "updater/plugin/methods/UpdateQueries.h"

#include "updater/plugin/base/PluginHelpers.h"
#include "updater/plugin/previews/PreviewSessions.h"

#include "updater/client/ServiceAddress.h"

namespace updater::plugin {

namespace dispatch = platform::dispatch;

namespace {

// Narrows the server's word to the three that are handled: blocked stays blocked, while a missing
// or unfamiliar word becomes failed, so it is never taken for success.
std::string acceptedKind(const std::optional<std::string>& kind) {
  if (kind == std::optional<std::string>("up_to_date") || kind == std::optional<std::string>("blocked") ||
      kind == std::optional<std::string>("failed"))
    return *kind;
  return "failed";
}

}  // namespace

// Saves the call before queueing, as the body runs after the caller has returned. The weak
// reference is locked first because this may no longer exist by then; in that case the call is
// answered without events_.
void UpdateQueries::inBackground(dispatch::QoS qos, const CallPtr& call, std::function<void()> body) {
  events_.saveCall(call);
  dispatch::globalQueue(qos).async([alive = context_.alive(), this, call, body = std::move(body)] {
    if (auto plugin = alive.lock()) events_.answerSavedAtBoundary(call, body);
    else call->reject("The updater plugin is gone");
  });
}

void UpdateQueries::getLatest(const CallPtr& call) {
  auto channel = call->getString("channel");
  const bool includeBundleSize = call->getBool("includeBundleSize", false);
  auto appId = PreviewSessions::normalizedOptionalAppId(call->getString("appId"));
  // Asking about another app is a preview feature. It is refused here, before the call is saved,
  // so a direct reject is enough.
  if (appId && !context_.fields().settings.allowPreview) {
    context_.logger().error("getLatest preview override called without allowPreview");
    call->reject(previewNotAllowed("getLatest preview override"));
    return;
  }
  inBackground(dispatch::QoS::Background, call,
               [this, channel, appId, includeBundleSize, call] { getLatestInBackground(channel, appId, includeBundleSize, call); });
}

// An error text is looked at first, then the kind, then the message. An error with kind up_to_date
// still resolves, while an error without a kind rejects with its text. With neither error nor
// kind, a message alone rejects.
void UpdateQueries::getLatestInBackground(const std::optional<std::string>& channel,
                                          const std::optional<std::string>& appId, bool includeBundleSize,
                                          const CallPtr& call) {
  const std::string updateUrl = context_.fields().updateUrl;
  if (!isServiceAddress(updateUrl)) {
    context_.logger().error("Error no url or wrong format");
    events_.rejectSavedCallOnMain(call, "Error no url or wrong format");
    return;
  }
  AppVersion answer = context_.core()->getLatest(updateUrl, channel, appId);
  if (includeBundleSize) checkManifestFiles(answer);
  // Keeps the version as the server sent it for the notice, apart from the field that
  // resolveNormalised may fill in.
  const std::string version = answer.version;
  // An answer such as up_to_date may carry no version, so the current bundle's name is put in and
  // the page always receives one on this path.
  auto resolveNormalised = [&] {
    if (answer.version.empty()) answer.version = versionNameOf(context_.core()->getCurrentBundle());
    events_.resolveSavedCallOnMain(call, answer.toDict());
  };
  if (answer.error && !answer.error->empty()) {
    answer.kind = acceptedKind(answer.kind);
    run_.notifyBreakingAvailableIfNeeded(answer, version);
    if (*answer.kind == "failed") events_.rejectSavedCallOnMain(call, *answer.error);
    else resolveNormalised();
  } else if (answer.kind && !answer.kind->empty()) {
    answer.kind = acceptedKind(answer.kind);
    run_.notifyBreakingAvailableIfNeeded(answer, version);
    if (*answer.kind == "failed")
      events_.rejectSavedCallOnMain(call, answer.message ? *answer.message : "server did not provide a message");
    else resolveNormalised();
  } else if (!answer.message || answer.message->empty()) {
    // With no error, kind or message the answer is passed on as it came, and an empty version is
    // not filled in.
    events_.resolveSavedCallOnMain(call, answer.toDict());
  } else {
    run_.notifyBreakingAvailableIfNeeded(answer, version);
    events_.rejectSavedCallOnMain(call, *answer.message);
  }
}

// Adds file counts and a download size to the answer. Without a manifest or a usable address it
// leaves the answer unchanged, so the page gets those fields only when they could be worked out.
void UpdateQueries::checkManifestFiles(AppVersion& answer) {
  if (!answer.manifest || answer.manifest->empty()) return;
  const std::string updateUrl = context_.fields().updateUrl;
  if (!isServiceAddress(updateUrl)) return;
  auto core = context_.core();
  const auto missing = core->findMissingManifestEntries(*answer.manifest, answer.sessionKey.value_or(""));
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& entry : missing) entries.push_back(nlohmann::json(entry.toDict()));
  // With 10 entries in the manifest and 3 of them missing, total is 10, missingCount 3 and
  // reusableCount 7.
  const auto total = static_cast<std::int64_t>(answer.manifest->size());
  const auto missingCount = static_cast<std::int64_t>(missing.size());
  answer.missing = nlohmann::json{{"missing", entries}, {"total", total}, {"missingCount", missingCount},
                                  {"reusableCount", total - missingCount}};
  // Only the missing entries are measured, so files that can be reused do not add to the size.
  answer.downloadSize = core->getBundleDownloadSize(updateUrl, answer.version, missing);
}

void UpdateQueries::getMissingBundleFiles(const CallPtr& call) {
  // Read before queueing, so a missing or unusable manifest is rejected at once and the call is
  // never saved.
  auto entries = manifestEntriesFromJS(call->getArray("manifest"));
  if (!entries) {
    call->reject("getMissingBundleFiles called without manifest");
    return;
  }
  const std::string sessionKey = call->getString("sessionKey", "");
  inBackground(dispatch::QoS::Utility, call, [this, call, entries = *entries, sessionKey] {
    events_.resolveSavedCallOnMain(call, context_.core()->missingFilesSummary(entries, sessionKey));
  });
}

void UpdateQueries::getBundleDownloadSize(const CallPtr& call) {
  auto entries = manifestEntriesFromJS(call->getArray("manifest"));
  if (!entries) {
    call->reject("getBundleDownloadSize called without manifest");
    return;
  }
  // Taken here and handed to the block, so the request uses the very address that was checked even
  // if the setting changes meanwhile.
  const std::string updateUrl = context_.fields().updateUrl;
  if (!isServiceAddress(updateUrl)) {
    call->reject("getBundleDownloadSize called without valid updateUrl");
    return;
  }
  auto version = call->getString("version");
  inBackground(dispatch::QoS::Utility, call, [this, call, entries = *entries, updateUrl, version] {
    events_.resolveSavedCallOnMain(call, context_.core()->getBundleDownloadSize(updateUrl, version, entries));
  });
}

// Returns a status word instead of failing. The tests go from the address to a preview session to
// a running download, and the first that applies decides the word.
std::string UpdateQueries::runTriggerUpdateCheck() {
  const auto f = context_.fields();
  if (f.updateUrl.empty() || !isServiceAddress(f.updateUrl)) {
    context_.logger().error("Error no url or wrong format");
    return "unavailable";
  }
  if (f.previewSessionEnabled || f.isLeavingPreviewForIncomingLink || context_.core()->previewSession()) {
    context_.logger().info("Preview session is active. Skipping normal auto-update work.");
    return "preview_session";
  }
  if (run_.isDownloadInProgress()) {
    context_.logger().info("Download already in progress, skipping duplicate download request");
    return "already_running";
  }
  // A download can begin between the test above and this call. backgroundDownload then returns
  // false, and the status is the same as if the test had seen it.
  return run_.backgroundDownload() ? "queued" : "already_running";
}

// Resolves whatever the status is, including unavailable, so the page must read the status; queued
// is true only when this call started a download.
void UpdateQueries::triggerUpdateCheck(const CallPtr& call) {
  const std::string status = runTriggerUpdateCheck();
  call->resolve({{"status", status}, {"queued", status == "queued"}});
}

}  // namespace updater::plugin
