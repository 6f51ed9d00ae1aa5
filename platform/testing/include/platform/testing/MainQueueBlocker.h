#pragma once

#include <platform/Dispatch.h>

namespace platform::testing {

// Holds the main queue busy until release(), to watch what callers do while main cannot run.
class MainQueueBlocker {
 public:
  MainQueueBlocker() {
    platform::dispatch::mainQueue().async([this] {
      started_.signal();
      release_.wait();
    });
    started_.wait();
  }
  ~MainQueueBlocker() { release(); }
  void release() {
    if (!released_) release_.signal();
    released_ = true;
  }

 private:
  platform::dispatch::Semaphore started_;
  platform::dispatch::Semaphore release_;
  bool released_ = false;
};

}  // namespace platform::testing
