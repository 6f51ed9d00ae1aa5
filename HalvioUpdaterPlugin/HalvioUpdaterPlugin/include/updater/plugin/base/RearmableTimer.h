// A timer on the main queue that is armed anew rather than twice: each arming cancels the one
// before, so only the last goes off. Either one-shot (a task `delay` from its arming) or repeating
// (a tick every `interval` until it gives false). The timer owns what it armed and cancels it when
// it goes.
//
// Thread-safety: every method may be called from any thread; the armed task and ticks run on main.
#pragma once

#include <platform/Dispatch.h>

#include <functional>
#include <memory>
#include <mutex>

namespace updater::plugin {

class RearmableTimer {
 public:
  RearmableTimer() = default;
  ~RearmableTimer() { cancel(); }
  RearmableTimer(const RearmableTimer&) = delete;
  RearmableTimer& operator=(const RearmableTimer&) = delete;

  // Runs `task` on main `delay` from now, in place of whatever was armed.
  void arm(platform::dispatch::Duration delay, platform::dispatch::Task task);
  // Runs `tick` on main every `interval` from now, until it gives false, in place of whatever was
  // armed.
  void armRepeating(platform::dispatch::Duration interval, std::function<bool()> tick);
  // Nothing armed goes off any more.
  void cancel();
  // An arming that cancel() has not undone: a one-shot stays armed after it went off, a repeating
  // timer until its tick gave false.
  bool armed() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<platform::dispatch::WorkItem> item_;
  std::unique_ptr<platform::dispatch::RepeatingTimer> repeating_;
};

}  // namespace updater::plugin
