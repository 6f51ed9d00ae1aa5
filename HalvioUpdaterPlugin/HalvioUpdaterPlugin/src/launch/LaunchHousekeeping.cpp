#include "updater/plugin/launch/LaunchHousekeeping.h"

#include "updater/plugin/base/PluginHelpers.h"

#include <platform/Boundary.h>

#include <thread>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

std::optional<BundleStore::Change> LaunchHousekeeping::lastFailedBundleChange(const BundleInfo& bundle) {
  try {
    return BundleStore::Change{lastFailedBundleDefaultsKey, bundle.encode().dump()};
  } catch (const std::exception& e) {
    context_.logger().error(std::string("Failed to persist failed bundle info ") + e.what());
    return std::nullopt;
  }
}

std::optional<BundleInfo> LaunchHousekeeping::readLastFailedBundle() {
  auto& defaults = context_.defaults();
  auto stored = defaults.string(lastFailedBundleDefaultsKey);
  if (!stored) return std::nullopt;
  try {
    return BundleInfo::decode(nlohmann::ordered_json::parse(*stored));
  } catch (const std::exception& e) {
    context_.logger().error(std::string("Failed to read failed bundle info ") + e.what());
    defaults.removeObject(lastFailedBundleDefaultsKey);
    defaults.synchronize();
    return std::nullopt;
  }
}

void LaunchHousekeeping::appWillTerminate() { health_.markForeground(false); }

void LaunchHousekeeping::appDidReceiveMemoryWarning() { health_.reportMemoryWarning(); }

void LaunchHousekeeping::storeLastVersionOs(const std::string& os) {
  context_.defaults().set(lastVersionOsDefaultsKey, os);
  context_.defaults().synchronize();
}

void LaunchHousekeeping::storeLastVersionBuildAndCode(const std::string& build, const std::string& code) {
  context_.defaults().set(lastVersionBuildDefaultsKey, build);
  context_.defaults().set(lastVersionCodeDefaultsKey, code);
  context_.defaults().synchronize();
}

void LaunchHousekeeping::reportVersionChanges(const std::string& build, const std::string& code, const std::string& os) {
  auto& defaults = context_.defaults();
  auto core = context_.core();
  const std::string lastOs = defaults.string(lastVersionOsDefaultsKey).value_or("");
  const std::string lastBuild = defaults.string(lastVersionBuildDefaultsKey).value_or("");
  const std::string lastCode = defaults.string(lastVersionCodeDefaultsKey).value_or("");
  const std::string versionName = versionNameOf(core->getBundleInfo(core->getCurrentBundleId()));
  const bool osChanged = !os.empty() && !lastOs.empty() && os != lastOs;
  if (osChanged)
    core->sendStats(osVersionChangedAction, versionName, "",
                    std::map<std::string, std::string>{{"previous_version_os", lastOs}, {"current_version_os", os}},
                    context_.whileAlive([this, os] { storeLastVersionOs(os); }));
  if ((!lastBuild.empty() || !lastCode.empty()) && (lastBuild != build || lastCode != code)) {
    core->sendStats(nativeAppVersionChangedAction, versionName, "",
                    std::map<std::string, std::string>{{"previous_version_build", lastBuild},
                                                       {"current_version_build", build},
                                                       {"previous_version_code", lastCode},
                                                       {"current_version_code", code}},
                    context_.whileAlive([this, build, code] { storeLastVersionBuildAndCode(build, code); }));
    if (!osChanged) defaults.set(lastVersionOsDefaultsKey, os);
    defaults.synchronize();
    return;
  }
  if (!osChanged) defaults.set(lastVersionOsDefaultsKey, os);
  defaults.set(lastVersionBuildDefaultsKey, build);
  defaults.set(lastVersionCodeDefaultsKey, code);
  defaults.synchronize();
}

bool LaunchHousekeeping::checkNativeBuildChange() {
  const std::string stored = readStoredNativeBuildVersion(context_.defaults());
  const std::string current = context_.fields().currentBuildVersion;
  if (stored == "0" || stored == current) return false;
  context_.logger().info("Native build version changed from " + stored + " to " + current +
                         ". Resetting startup bundle to builtin.");
  context_.core()->reset(true);
  return true;
}

void LaunchHousekeeping::startBundleCleanup(bool resetWhenUpdate, bool alreadyReset) {
  cleanupComplete_ = false;
  cleanupGroup_.enter();
  std::stop_token token;
  {
    std::lock_guard lock(cleanupStopMutex_);
    cleanupStop_ = std::stop_source();
    token = cleanupStop_.get_token();
  }
  // The thread keeps the plugin for its run, so the housekeeping it uses cannot go away under it.
  std::thread([plugin = context_.alive().lock(), this, resetWhenUpdate, alreadyReset, token] {
    if (!plugin) return;
    bool cleaned = platform::atBoundary("the launch clean-up thread",
                                        [&] { runBundleCleanup(resetWhenUpdate, alreadyReset, token); });
    // Also after a clean-up that threw: the downloads waiting for it go on.
    cleanupGroup_.leave();
    if (cleaned) context_.logger().info("Cleanup complete");
  }).detach();
}

void LaunchHousekeeping::runBundleCleanup(bool resetWhenUpdate, bool alreadyReset, std::stop_token stop) {
  auto core = context_.core();
  auto& logger = context_.logger();
  {
    std::lock_guard lock(cleanupLock_);
    const UpdaterFields fields = context_.fields();
    const std::string stored = readStoredNativeBuildVersion(context_.defaults());
    if (resetWhenUpdate && stored != "0" && stored != fields.currentBuildVersion) {
      if (!alreadyReset) {
        logger.info("Native build version changed from " + stored + " to " + fields.currentBuildVersion +
                    ". Resetting current bundle to builtin.");
        core->reset(true);
      }
      for (const auto& bundle : core->listBundles()) {
        if (stop.stop_requested()) break;
        logger.info("Deleting obsolete bundle: " + bundle.getId());
        if (!core->deleteBundle(bundle.getId(), true))
          logger.error("Delete failed, id " + bundle.getId() + " doesn't exist");
        std::this_thread::sleep_for(std::chrono::milliseconds(75));
      }
      if (!stop.stop_requested()) core->cleanupDeltaCache(stop);
    }
    if (!stop.stop_requested()) core->drainPendingDeletes(stop);
    if (!stop.stop_requested() && fields.settings.autoDeletePrevious && !context_.previewInForce())
      core->retireUnshownAutoDownloads(stop);
    if (!stop.stop_requested()) core->dropUnfinishedDownloads(stop);
    if (!stop.stop_requested()) core->boundFailedRecords(stop);
    if (!stop.stop_requested()) core->cleanupDownloadDirectories(core->bundleIdsToKeep(), stop);
    // Nothing downloads before this thread ends: whatever a killed process was fetching goes
    // (unpacking folders, transfers, copies being written) but the partial a later download may
    // resume, whatever its age. It is the one pass over these files.
    if (!stop.stop_requested()) core->removeDownloadLeftovers(stop);
    if (!stop.stop_requested()) {
      if (context_.fields().defaultChannelCleanupMustRetry) {
        logger.warn("Keeping the previous native build version so default channel cleanup retries");
      } else {
        context_.defaults().set(latestNativeBuildVersionKey, fields.currentBuildVersion);
        context_.defaults().synchronize();
      }
    }
    cleanupComplete_ = true;
  }
}

void LaunchHousekeeping::waitForCleanup() {
  if (cleanupComplete_) return;
  auto& logger = context_.logger();
  logger.info("Waiting for cleanup to complete before starting download...");
  if (cleanupGroup_.waitFor(cleanupWait_)) {
    logger.info("Cleanup finished, proceeding with download");
    return;
  }
  logger.warn("Cleanup wait timed out after 60s, cancelling leftover cleanup");
  {
    std::lock_guard lock(cleanupStopMutex_);
    cleanupStop_.request_stop();
  }
  cleanupGroup_.waitFor(cleanupWait_);
}

}  // namespace updater::plugin
