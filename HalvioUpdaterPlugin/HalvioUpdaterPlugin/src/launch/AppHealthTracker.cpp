#include "updater/plugin/launch/AppHealthTracker.h"

#include "updater/plugin/base/PluginHelpers.h"

#include "updater/DeviceIdHelper.h"

#include <cctype>

#include <chrono>

namespace updater::plugin {

void AppHealthTracker::reportUncleanExit() {
  auto& defaults = implementation_->defaults();
  const std::string previous = defaults.string(appSessionIdDefaultsKey).value_or("");
  if (previous.empty() || !defaults.boolean(appSessionForegroundDefaultsKey)) return;
  if (defaults.string(lastReportedUncleanSessionDefaultsKey) == std::optional<std::string>(previous)) return;
  std::map<std::string, std::string> metadata{{"exit_reason", "unclean_foreground_exit"},
                                              {"exit_source", "ios_session_marker"},
                                              {"previous_session_id", previous}};
  const std::string started = defaults.string(appSessionStartedAtDefaultsKey).value_or("");
  if (!started.empty()) metadata["session_started_at"] = started;
  // Also at a launch inside a preview session: the marker is about to name this launch, so a crash
  // dropped now would never be reported, yet it would count as reported.
  implementation_->sendStatsDuringPreview("app_crash", versionNameOf(implementation_->getCurrentBundle()), std::nullopt,
                                          metadata);
  defaults.set(lastReportedUncleanSessionDefaultsKey, previous);
  defaults.synchronize();
}

void AppHealthTracker::startSession() {
  auto& defaults = implementation_->defaults();
  std::string id = DeviceIdHelper::makeUuid();
  for (auto& c : id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  defaults.set(appSessionIdDefaultsKey, id);
  defaults.set(appSessionForegroundDefaultsKey, true);
  defaults.set(appSessionStartedAtDefaultsKey, std::to_string(nowMs));
  defaults.synchronize();
}

void AppHealthTracker::markForeground(bool foreground) {
  implementation_->defaults().set(appSessionForegroundDefaultsKey, foreground);
  implementation_->defaults().synchronize();
}

void AppHealthTracker::reportMemoryWarning() {
  implementation_->sendStats("app_memory_warning", versionNameOf(implementation_->getCurrentBundle()), std::nullopt,
                             std::map<std::string, std::string>{{"source", "ios_memory_warning"}});
}

}  // namespace updater::plugin
