// The launch statistics: when the plugin started ("app_launch_start"), how long the page took to
// report ready ("app_launch_ready", once per process) and that the app-ready time-out passed first
// ("app_launch_timeout", at every rollback by time-out). Nothing is sent while statistics are off.
//
// Thread-safety: every method may be called from any thread; the once-only flags are atomic.
#pragma once

#include "updater/DrovikUpdater.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace updater::plugin {

class LaunchStatistics {
 public:
  // `launchStartedAtMs`: when the plugin object was made, in milliseconds since 1970.
  LaunchStatistics(std::shared_ptr<DrovikUpdater> implementation, std::int64_t launchStartedAtMs)
      : implementation_(std::move(implementation)), launchStartedAtMs_(launchStartedAtMs) {}

  void reportLaunchStart();
  void reportLaunchReady(const BundleInfo& bundle);
  void reportLaunchTimeout(const BundleInfo& bundle, std::int64_t appReadyTimeout);

  std::int64_t launchStartedAtMs() const { return launchStartedAtMs_; }
  // max(0, now - launchStartedAtMs), in milliseconds.
  std::int64_t launchDurationMs() const;

 private:
  const std::shared_ptr<DrovikUpdater> implementation_;
  const std::int64_t launchStartedAtMs_;
  std::atomic<bool> launchStartReported_{false};
  std::atomic<bool> launchReadyReported_{false};
};

}  // namespace updater::plugin
