// The statistics queue: events wait in memory, a one-second timer on main moves the whole queue
// into one batch, one batch at a time goes out on the queue's own operation queue, and failures
// that may pass go back to the front and wait a pause that grows with each failure in a row
// (Settings::statsRetryPauses), drawn between half of it and all of it, and at least as long as
// the answer's Retry-After asks (seconds or an HTTP date; a day at most), so a service that is down
// is neither hammered nor logged about every second, nor met by every device at once when it comes
// back. The queue and the batch in flight are mirrored into the
// pending-statistics file so that they survive the process.
//
// Thread-safety: every method may be called from any thread. Lock order: the persist lock before
// the queue lock; the queue lock is held only for list work.
#pragma once

#include "updater/Settings.h"
#include "updater/client/HttpSession.h"
#include "updater/client/ServiceClient.h"
#include "updater/records/StatsEvent.h"
#include "updater/store/BundleStore.h"

#include <platform/Dispatch.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace updater {

class StatisticsQueue : public std::enable_shared_from_this<StatisticsQueue> {
 public:
  // A statistics event waiting to be sent, with what to call once the service accepted it
  // (restored events have nothing).
  struct QueuedStatsEvent {
    StatsEvent event;
    std::function<void()> onSent;
  };

  static constexpr const char* pendingStatsFileName = "drovik_pending_stats.json";
  static constexpr std::size_t kMaxQueuedStats = 200;

  StatisticsQueue(std::shared_ptr<const Settings> settings, std::shared_ptr<const BundleStore> store,
                  std::shared_ptr<ServiceClient> client);
  // Writes the pending-statistics file (shutdown).
  ~StatisticsQueue();
  StatisticsQueue(const StatisticsQueue&) = delete;
  StatisticsQueue& operator=(const StatisticsQueue&) = delete;

  // Queues one event (at most 200 kept, oldest dropped) and makes sure the flush timer runs;
  // nothing while stopped, during a preview session or without a statistics URL. An absent
  // version name is the current bundle's. Never touches the network or the disk.
  void sendStats(const std::string& action, const std::optional<std::string>& versionName = std::nullopt,
                 const std::optional<std::string>& oldVersionName = std::nullopt,
                 const std::optional<std::map<std::string, std::string>>& metadata = std::nullopt,
                 std::function<void()> onSent = nullptr);
  // The same, also during a preview session: for an event of the live application that a preview
  // must not silence (the return to the live bundle, a past process's crash).
  void sendStatsDuringPreview(const std::string& action, const std::optional<std::string>& versionName,
                              const std::optional<std::string>& oldVersionName,
                              const std::optional<std::map<std::string, std::string>>& metadata);
  std::vector<QueuedStatsEvent> queuedStats() const;
  std::vector<QueuedStatsEvent> inFlightStats() const;
  bool statsStopped() const { return statsStopped_.load(); }
  // <Library>/drovik_pending_stats.json
  std::filesystem::path pendingStatsFile() const { return settings_->libraryDir() / pendingStatsFileName; }
  // Appends the pending-statistics file's events (up to 200 in the queue). A file that cannot be
  // read is ignored and left for the next write to replace.
  void restorePendingStats();
  // Writes the in-flight and queued events (newest 200) to the pending-statistics file beside it
  // and renames it over, or removes the file when there are none. After shutdown only a forced
  // write happens.
  void persistStatsQueue(bool force);
  // Creates the one-second flush timer on main unless one runs.
  void scheduleStatsFlush();
  bool hasStatsFlushTimer() const;
  // The timer's action (main thread): moves the whole queue into one batch and sends it, unless
  // a batch is out, the rate-limit window is open or the pause after a failed batch runs.
  void flushStats();
  void sendStatsBatch(const std::vector<StatsEvent>& batch, const std::vector<QueuedStatsEvent>& inFlight);
  void onStatsBatchResponse(const HttpSession::DataResult& answer, const std::vector<QueuedStatsEvent>& inFlight);
  // Puts a failed batch back in front of the queue (newest 200 kept).
  void requeueInFlight(const std::vector<QueuedStatsEvent>& inFlight);
  // Stops statistics and the flush timer, then writes the pending-statistics file. Runs again
  // harmlessly (writing again).
  void shutdown();

 private:
  Logger& log() const { return settings_->logger(); }
  void queueStats(const std::string& action, const std::optional<std::string>& versionName,
                  const std::optional<std::string>& oldVersionName,
                  const std::optional<std::map<std::string, std::string>>& metadata, std::function<void()> onSent,
                  bool duringPreview);
  // After a failed batch: the next pause (the first one, or the last one doubled up to the
  // longest) with its spread, or the answer's Retry-After when that is longer; from now.
  std::chrono::milliseconds pauseAfterFailure(const std::optional<HttpResponse>& response);

  const std::shared_ptr<const Settings> settings_;
  const std::shared_ptr<const BundleStore> store_;
  const std::shared_ptr<ServiceClient> client_;

  mutable std::mutex statsQueueLock_;
  std::vector<QueuedStatsEvent> statsQueue_;
  std::vector<QueuedStatsEvent> statsInFlight_;
  std::mutex statsPersistLock_;
  std::atomic<bool> statsStopped_{false};
  std::unique_ptr<platform::dispatch::RepeatingTimer> statsFlushTimer_;  // under statsQueueLock_
  // The pause after the last failure in a row (zero: the last batch went out) and when it ends;
  // under statsQueueLock_.
  std::chrono::milliseconds retryPause_{0};
  std::chrono::steady_clock::time_point retryAt_{};
  std::mt19937_64 jitter_{std::random_device{}()};  // under statsQueueLock_

  platform::dispatch::OperationQueue operationQueue_;
};

}  // namespace updater
