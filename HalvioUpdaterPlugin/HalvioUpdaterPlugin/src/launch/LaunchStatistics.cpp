/*
 * Sends launch events to the statistics address: the start, the moment the app is ready, and a
 * time-out, all carrying the time held in launchStartedAtMs_. Start and ready each pass an atomic
 * flag that lets them through once per object, while a time-out is sent at every call. With an
 * empty statistics address nothing is sent.
 */
#include "updater/plugin/launch/LaunchStatistics.h"

#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"

namespace updater::plugin {

// A clock set back during the launch would give a negative duration, so it stops at zero: a start
// at 5000 and a present time of 4200 give 0, not -800.
std::int64_t LaunchStatistics::launchDurationMs() const {
  return std::max<std::int64_t>(0, nowMillisecondsSince1970() - launchStartedAtMs_);
}

void LaunchStatistics::reportLaunchStart() {
  // The address is tested first, so a call made while there is none leaves the flag unset and a
  // later one can still send. exchange returns the old value, so of two threads arriving together
  // one sends.
  if (implementation_->statsUrl().empty() || launchStartReported_.exchange(true)) return;
  implementation_->sendStats("app_launch_start", versionNameOf(implementation_->getCurrentBundle()), "",
                             std::map<std::string, std::string>{{"launch_started_at", std::to_string(launchStartedAtMs_)},
                                                                {"source", "plugin_load"}});
}

void LaunchStatistics::reportLaunchReady(const BundleInfo& bundle) {
  if (implementation_->statsUrl().empty() || launchReadyReported_.exchange(true)) return;
  implementation_->sendStats("app_launch_ready", versionNameOf(bundle), "",
                             std::map<std::string, std::string>{{"duration_ms", std::to_string(launchDurationMs())},
                                                                {"launch_started_at", std::to_string(launchStartedAtMs_)},
                                                                {"source", "notify_app_ready"}});
}

void LaunchStatistics::reportLaunchTimeout(const BundleInfo& bundle, std::int64_t appReadyTimeout) {
  if (implementation_->statsUrl().empty()) return;
  implementation_->sendStats("app_launch_timeout", versionNameOf(bundle), "",
                             std::map<std::string, std::string>{{"duration_ms", std::to_string(launchDurationMs())},
                                                                {"launch_started_at", std::to_string(launchStartedAtMs_)},
                                                                {"timeout_ms", std::to_string(appReadyTimeout)},
                                                                {"source", "app_ready_timeout"}});
}

}  // namespace updater::plugin
