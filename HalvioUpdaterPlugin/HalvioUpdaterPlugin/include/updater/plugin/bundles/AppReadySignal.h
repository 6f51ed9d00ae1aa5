// The app-ready signal between the page and the engine. A page load that is expected to call
// "notifyAppReady" marks the signal pending; the page's call signals it; the next "appReady" report
// takes the pending mark and waits for the signal.
//
// Thread-safety: every method may be called from any thread; the pending mark is atomic and the
// semaphore is thread-safe.
#pragma once

#include "updater/Logger.h"

#include <platform/Dispatch.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace updater::plugin {

class AppReadySignal {
 public:
  explicit AppReadySignal(Logger& logger) : logger_(logger) {}
  // A wait that outlives the plugin ends now rather than at its time-out: nothing is left to tell.
  ~AppReadySignal() { semaphoreReady_->signal(); }
  AppReadySignal(const AppReadySignal&) = delete;
  AppReadySignal& operator=(const AppReadySignal&) = delete;

  // Expects a new signal: marks it pending and drops every signal an earlier page left, at once,
  // so a page that reports ready quickly is never mistaken for a stale one.
  void resetAppReadySignal();
  // Waits for the signal at most `ms` milliseconds; a signal that came is consumed. False, logged,
  // on time-out.
  bool waitForAppReadySignal(std::int64_t ms);
  void signal() { semaphoreReady_->signal(); }
  // The semaphore itself, for a wait that must not hold the plugin (it outlives the plugin).
  std::shared_ptr<platform::dispatch::Semaphore> semaphore() const { return semaphoreReady_; }

  bool pending() const { return pendingNotifyAppReady_.load(); }
  // Reads and clears the pending mark in one step.
  bool takePending() { return pendingNotifyAppReady_.exchange(false); }
  void clearPending() { pendingNotifyAppReady_ = false; }

 private:
  Logger& logger_;
  const std::shared_ptr<platform::dispatch::Semaphore> semaphoreReady_ =
      std::make_shared<platform::dispatch::Semaphore>(0);
  std::atomic<bool> pendingNotifyAppReady_{false};
};

}  // namespace updater::plugin
