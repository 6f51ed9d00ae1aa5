// The application's health across launches: a session marker in the user defaults that tells the
// next launch whether this one ended while in the foreground (an unclean exit), and the memory
// warning statistic. Part of the update scheduling.
//
// Thread-safety: every method may be called from any thread (the user defaults are thread-safe).
#pragma once

#include "updater/DrovikUpdater.h"

#include <memory>
#include <string>

namespace updater::plugin {

class AppHealthTracker {
 public:
  static constexpr const char* appSessionIdDefaultsKey = "HalvioUpdater.appSessionId";
  static constexpr const char* appSessionForegroundDefaultsKey = "HalvioUpdater.appSessionForeground";
  static constexpr const char* appSessionStartedAtDefaultsKey = "HalvioUpdater.appSessionStartedAt";
  static constexpr const char* lastReportedUncleanSessionDefaultsKey = "HalvioUpdater.lastReportedUncleanSessionId";

  explicit AppHealthTracker(std::shared_ptr<DrovikUpdater> implementation) : implementation_(std::move(implementation)) {}

  // Sends "app_crash" once for a previous session that never left the foreground.
  void reportUncleanExit();
  // Stores a new session id, in the foreground, started now.
  void startSession();
  void markForeground(bool foreground);
  void reportMemoryWarning();

 private:
  std::shared_ptr<DrovikUpdater> implementation_;
};

}  // namespace updater::plugin
