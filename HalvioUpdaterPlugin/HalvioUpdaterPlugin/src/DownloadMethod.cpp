/*
 * Downloads a bundle for the page and lets it through once its checksum rules are met. download
 * checks the arguments, saves the call and moves to a background queue; downloadInBackground turns
 * the outcome into events and an answer on the main queue. downloadAndVerify does the work and
 * reports failure by throwing, so a bundle it returns has passed the checks that apply to it. A
 * bundle that is refused is discarded from the core before the exception leaves.
 */
#include "updater/plugin/DownloadMethod.h"

#include "updater/plugin/PluginHelpers.h"
#include "updater/plugin/PreviewSessions.h"

#include "updater/crypto/CryptoCipher.h"
#include "updater/records/ObjectSavableError.h"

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
  events_.saveCall(call);
  dispatch::globalQueue(dispatch::QoS::Utility).async(
      [alive = context_.alive(), this, call, url = *url, version = *version, sessionKey, checksum, manifest] {
        // The lock is held for the whole task, which keeps the plugin, and with it this, alive
        // until the download ends. If the plugin has already gone, the call is rejected directly
        // without touching any member.
        auto plugin = alive.lock();
        if (!plugin) {
          call->reject("Failed to download from: " + url + " - the plugin is gone");
          return;
        }
        events_.answerSavedAtBoundary(call, [&] { downloadInBackground(call, url, version, sessionKey, checksum, manifest); });
      });
}

// Last stop for exceptions derived from std::exception: they become a downloadFailed event, a
// statistic and a rejection that carries the reason.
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
    context_.core()->sendStats("download_fail");
    events_.rejectSavedCallOnMain(call, "Failed to download from: " + url + " - " + e.what());
  }
}

// Ends by throwing, so code after a call to it is not reached. The statistic goes first, while the
// bundle has not yet been discarded.
void DownloadMethod::refuseBundle(const BundleInfo& bundle, const std::string& statistic) {
  auto core = context_.core();
  core->sendStats(statistic, versionNameOf(bundle));
  core->discardRefusedBundle(bundle.getId());
  throw ObjectSavableError(ObjectSavableError::Kind::checksum);
}

BundleInfo DownloadMethod::downloadAndVerify(const std::string& url, const std::string& version,
                                             const std::string& sessionKey, const std::string& checksum,
                                             const std::optional<std::vector<ManifestEntry>>& manifest,
                                             bool requireChecksum) {
  housekeeping_.waitForCleanup();
  if (!isValidUrl(url)) throw PreviewSessions::makePreviewError("Invalid download URL");
  auto core = context_.core();
  auto& logger = context_.logger();
  if (requireChecksum && !manifest && checksum.empty()) {
    // Nothing is fetched that could not be verified.
    logger.error("No checksum was offered for the archive; it cannot be verified");
    throw ObjectSavableError(ObjectSavableError::Kind::checksum);
  }
  // A manifest takes the place of the archive: its entries are fetched and url is not used for the
  // download, although it must still pass the validity check above.
  BundleInfo bundle = manifest ? core->downloadManifest(*manifest, version, sessionKey, std::nullopt, std::nullopt)
                               : core->downloadZipBundle(url, version, sessionKey, std::nullopt, std::nullopt);
  const std::string publicKey = core->publicKey();
  // Once a public key is configured, a checksum is mandatory. This test also applies to manifest
  // downloads and runs after the fetch, so the bundle has to be discarded.
  if (!publicKey.empty() && checksum.empty()) {
    logger.error("Public key present but no checksum provided");
    refuseBundle(bundle, "checksum_required");
  }

  std::string expected;
  try {
    expected = CryptoCipher::decryptChecksum(checksum, publicKey, logger);
  } catch (...) {
    // A checksum the public key does not recover is no signature: the bundle goes at once.
    core->discardRefusedBundle(bundle.getId());
    // A bare throw passes on the original exception with its type, after the bundle has been
    // removed.
    throw;
  }
  CryptoCipher::logChecksumInfo("Bundle checksum", bundle.getChecksum(), logger);
  CryptoCipher::logChecksumInfo("Expected checksum", expected, logger);
  // The comparison is left out for a manifest, and when there is neither an expected checksum nor
  // a public key. With a key set, an expected value that came out empty is still compared.
  if (!(expected.empty() && publicKey.empty()) && !manifest && bundle.getChecksum() != expected) {
    logger.error("Error checksum " + bundle.getChecksum() + " " + expected);
    refuseBundle(bundle, "checksum_fail");
  }
  logger.info("Good checksum " + bundle.getChecksum() + " " + expected);
  return bundle;
}

}  // namespace updater::plugin
