#include "updater/plugin/bundles/AppReadySignal.h"

#include "updater/plugin/base/Durations.h"

namespace updater::plugin {

void AppReadySignal::resetAppReadySignal() {
  pendingNotifyAppReady_ = true;
  // A healthy start has nothing to drain, and says nothing about it.
  while (semaphoreReady_->waitFor(platform::dispatch::Duration::zero())) {
  }
}

bool AppReadySignal::waitForAppReadySignal(std::int64_t ms) {
  if (semaphoreReady_->waitFor(durationOfMilliseconds(ms))) return true;
  logger_.error("Semaphore wait timed out after " + std::to_string(ms) + "ms");
  return false;
}

}  // namespace updater::plugin
