// The plugin's start-up: reads the configuration, wires the core (logger, settings, public key,
// callbacks), restores persisted settings, decides the default channel, starts the launch
// housekeeping, points the web view at the bundle to run before the first load, subscribes to the
// application's life-cycle notifications and starts the update machinery.
//
// Thread-safety: load() runs once, on the thread that loads plugins; the page script work runs on
// the main queue.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/bundles/AppReadySignal.h"
#include "updater/plugin/bundles/AppReadyWatchdog.h"
#include "updater/plugin/channels/DefaultChannelState.h"
#include "updater/plugin/diagnostics/WebViewDiagnostics.h"
#include "updater/plugin/launch/LaunchHousekeeping.h"
#include "updater/plugin/launch/LaunchStatistics.h"
#include "updater/plugin/previews/PreviewDeepLinks.h"
#include "updater/plugin/previews/PreviewSessions.h"
#include "updater/plugin/scheduling/DelayUpdateUtils.h"
#include "updater/plugin/scheduling/LifecycleTriggers.h"
#include "updater/plugin/scheduling/UpdateActivation.h"

#include <platform/NotificationCenter.h>

#include <optional>
#include <string>
#include <vector>

namespace updater::plugin {

class UpdaterStartup {
 public:
  static constexpr const char* keepUrlPathFlagKey = "__drovik_keep_url_path_after_reload";

  struct Components {
    UpdaterEvents& events;
    LaunchHousekeeping& housekeeping;
    PreviewSessions& previews;
    PreviewDeepLinks& deepLinks;
    DefaultChannelState& channelState;
    AppHealthTracker& health;
    LaunchStatistics& launch;
    AppReadySignal& readySignal;
    AppReadyWatchdog& watchdog;
    UpdateActivation& activation;
    DelayUpdateUtils& delays;
    LifecycleTriggers& lifecycle;
    WebViewDiagnostics& diagnostics;
  };

  UpdaterStartup(UpdaterContext& context, Components components) : context_(context), c_(components) {}
  ~UpdaterStartup();

  void load();
  bool initialLoad();
  void applyKeepUrlPathFlag(bool enabled);
  void registerObservers();
  static std::string keepUrlPathScript(bool enabled);

 private:
  void decideDefaultChannel(bool buildChanged);
  // With --update-now, one line when the configuration leaves it nothing to apply.
  void reportUpdateNow(const StartupConfiguration& settings);

  UpdaterContext& context_;
  Components c_;
  std::optional<bool> keepUrlPathFlagLastValue_;  // main thread only
  std::vector<platform::NotificationCenter::Token> observers_;
};

}  // namespace updater::plugin
