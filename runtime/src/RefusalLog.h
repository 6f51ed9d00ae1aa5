// The log of refused page messages, which a hostile frame can make as fast as it likes: the first
// refusal of each kind (its code and reason) is logged at once; more of that kind in the second
// after it are counted, and the count goes out in one line when the second ends, so a kind that
// keeps coming is logged once per second. Reasons name fields and kinds only (never content), so
// the kinds are few.
//
// Thread-safety: refused may be called from any thread; the counts go out from a timer of the
// global queue, which holds the log weakly.
#pragma once

#include "runtime/PageMessage.h"

#include <platform/Dispatch.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace runtime {

class RefusalLog : public std::enable_shared_from_this<RefusalLog> {
 public:
  static constexpr std::chrono::seconds kWindow{1};

  void refused(const PageMessageRefusal& refusal);

 private:
  struct Kind {
    std::string code;
    std::string reason;
    platform::dispatch::Clock::time_point windowEnd;
    std::size_t unlogged = 0;
  };

  void scheduleFlush(platform::dispatch::Clock::time_point at);
  void flush();

  std::mutex mutex_;
  std::map<std::string, Kind> kinds_;
  bool flushScheduled_ = false;
};

}  // namespace runtime
