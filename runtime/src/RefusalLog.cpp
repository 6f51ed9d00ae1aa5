#include "RefusalLog.h"

#include "runtime/RuntimeLog.h"

#include <algorithm>
#include <vector>

namespace runtime {

using platform::dispatch::Clock;

void RefusalLog::refused(const PageMessageRefusal& refusal) {
  const auto now = Clock::now();
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    auto [it, added] = kinds_.try_emplace(refusal.code + '\n' + refusal.reason);
    Kind& kind = it->second;
    if (added) {
      kind = Kind{refusal.code, refusal.reason, now + kWindow, 0};
      first = true;
    } else {
      ++kind.unlogged;
    }
    if (!flushScheduled_) {
      flushScheduled_ = true;
      scheduleFlush(kind.windowEnd);
    }
  }
  // The reason names fields and kinds only, never content: options may carry secrets.
  if (first) logError("Refused a page message (" + refusal.code + "): " + refusal.reason);
}

void RefusalLog::scheduleFlush(Clock::time_point at) {
  std::weak_ptr<RefusalLog> weak = weak_from_this();
  platform::dispatch::globalQueue().asyncAfter(std::max(at - Clock::now(), Clock::duration::zero()), [weak] {
    if (auto self = weak.lock()) self->flush();
  });
}

// Every kind whose second is over: its count goes out and a new second begins for it; a kind with
// nothing to count is forgotten, so that its next refusal is logged at once.
void RefusalLog::flush() {
  const auto now = Clock::now();
  std::vector<std::string> lines;
  {
    std::lock_guard lock(mutex_);
    auto next = Clock::time_point::max();
    for (auto it = kinds_.begin(); it != kinds_.end();) {
      Kind& kind = it->second;
      if (kind.windowEnd <= now) {
        if (kind.unlogged == 0) {
          it = kinds_.erase(it);
          continue;
        }
        lines.push_back("Refused " + std::to_string(kind.unlogged) + " more page messages (" + kind.code +
                        ") in the last second: " + kind.reason);
        kind.unlogged = 0;
        kind.windowEnd = now + kWindow;
      }
      next = std::min(next, kind.windowEnd);
      ++it;
    }
    flushScheduled_ = !kinds_.empty();
    if (flushScheduled_) scheduleFlush(next);
  }
  for (const auto& line : lines) logError(line);
}

}  // namespace runtime
