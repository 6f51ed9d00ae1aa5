/*
 * Answers a page's request to download a bundle. The arguments are checked on the calling thread,
 * the transfer runs on a background queue, and the outcome goes out as an event and as the answer
 * to the saved call. Failures travel as exceptions from the innermost step to the one above it,
 * which turns them into a log line, an event, a statistic and a rejection. The innermost step
 * itself reports only checksum statistics.
 */
#include "updater/plugin/bundles/DownloadMethod.h"

#include "updater/plugin/base/PluginHelpers.h"

#include "updater/client/ServiceAddress.h"
#include "updater/download/ChecksumRefusal.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

void DownloadMethod::download(const CallPtr& call) {
  auto& logger = context_.logger();
  auto url = call->getString("url");
  if (!url) {
    logger.error("Download called without url");
    call->reject("Download called without url");
    return;
  }
  auto version = call->getString("version");
  if (!version) {
    logger.error("Download called without version");
    call->reject("Download called without version");
    return;
  }
  const std::string sessionKey = call->getString("sessionKey", "");
  const std::string checksum = call->getString("checksum", "");
  auto manifest = call->getArray("manifest");
  logger.info("Downloading " + *url);
  // Saved before the work is queued, because the background steps answer through the saved-call
  // functions of events_.
  events_.saveCall(call);
  dispatch::globalQueue(dispatch::QoS::Utility).async(
      [alive = context_.alive(), this, call, url = *url, version = *version, sessionKey, checksum, manifest] {
        // Members are touched only once this lock succeeds, and the local pointer then holds the
        // plugin until the download ends. The call is captured separately, so it can still be
        // rejected when the plugin is gone.
        auto plugin = alive.lock();
        if (!plugin) {
          call->reject("Failed to download from: " + url + " - the plugin is gone");
          return;
        }
        events_.answerSavedAtBoundary(call, [&] { downloadInBackground(call, url, version, sessionKey, checksum, manifest); });
      });
}

void DownloadMethod::downloadInBackground(const CallPtr& call, const std::string& url, const std::string& version,
                                          const std::string& sessionKey, const std::string& checksum,
                                          const std::optional<nlohmann::json>& manifest) {
  try {
    BundleInfo bundle = downloadAndVerify(url, version, sessionKey, checksum, manifestEntriesFromJS(manifest));
    events_.notifyListenersOnMain("updateAvailable", {{"bundle", bundle.toJSON()}});
    events_.resolveSavedCallOnMain(call, bundle.toJSON());
  } catch (const std::exception& e) {
    context_.logger().error("Failed to download from: " + url + " " + e.what());
    events_.notifyListenersOnMain("downloadFailed", {{"version", version}});
    // A checksum refusal arrives here too, so it sends this statistic after any checksum one
    // already sent by downloadAndVerify.
    context_.core()->sendStats("download_fail");
    events_.rejectSavedCallOnMain(call, "Failed to download from: " + url + " - " + e.what());
  }
}

BundleInfo DownloadMethod::downloadAndVerify(const std::string& url, const std::string& version,
                                             const std::string& sessionKey, const std::string& checksum,
                                             const std::optional<std::vector<ManifestEntry>>& manifest,
                                             bool requireChecksum) {
  housekeeping_.waitForCleanup();
  // Thrown before the core is asked for anything, so a refused address starts no download.
  if (!isServiceAddress(url)) throw makePreviewError("Invalid download URL");
  auto core = context_.core();
  // The engine judges the bundle by the checksum before it can become activatable, and a refused
  // one leaves nothing behind; only the statistic is the page's.
  const ChecksumVerdict::Offer offer{checksum, requireChecksum};
  try {
    return manifest ? core->downloadManifest(*manifest, version, sessionKey, offer, std::nullopt, std::nullopt)
                    : core->downloadZipBundle(url, version, sessionKey, offer, std::nullopt, std::nullopt);
  } catch (const ChecksumRefusal& refusal) {
    // An empty version is reported under the builtin id.
    const std::string versionName = version.empty() ? std::string(BundleInfo::ID_BUILTIN) : version;
    // A missing checksum is counted only when a public key is set, and other reasons send nothing
    // here. Either way the refusal is rethrown, so the download still fails for the caller.
    if (refusal.reason() == ChecksumRefusal::Reason::mismatch) core->sendStats("checksum_fail", versionName);
    else if (refusal.reason() == ChecksumRefusal::Reason::missing && !core->publicKey().empty())
      core->sendStats("checksum_required", versionName);
    throw;
  }
}

}  // namespace updater::plugin
