#pragma once

#include <platform/Dispatch.h>

#include <memory>

namespace platform::testing {

// Holds the main queue busy until release(), to watch what callers do while main cannot run.
// The blocked task shares the semaphores, so it may still be returning from its wait when the
// blocker is gone.
class MainQueueBlocker {
 public:
  MainQueueBlocker() {
    platform::dispatch::mainQueue().async([state = state_] {
      state->started.signal();
      state->release.wait();
    });
    state_->started.wait();
  }
  ~MainQueueBlocker() { release(); }
  MainQueueBlocker(const MainQueueBlocker&) = delete;
  MainQueueBlocker& operator=(const MainQueueBlocker&) = delete;
  void release() {
    if (!released_) state_->release.signal();
    released_ = true;
  }

 private:
  struct State {
    platform::dispatch::Semaphore started;
    platform::dispatch::Semaphore release;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  bool released_ = false;
};

}  // namespace platform::testing
