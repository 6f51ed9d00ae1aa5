// The two clocks the engine reads. The wall clock gives what is a calendar time: a record's download
// time, a statistic's timestamp, the end a service names as a date. Every wait and window runs on
// the monotonic clock, which a wall clock set forward or back (by hand, by NTP, by a suspend) never
// moves, so that no such step cuts a wait short or makes it endless.
//
// Settings hands every component the one clock; a test gives it a clock of its own where the clock
// is what it tests.
//
// Thread-safety: read from any thread; the machine's clock has no state.
#pragma once

#include <chrono>
#include <memory>

namespace updater {

class EngineClock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonotonicTime = std::chrono::steady_clock::time_point;

  virtual ~EngineClock() = default;
  virtual WallTime wallNow() const = 0;
  virtual MonotonicTime monotonicNow() const = 0;

  // The machine's clocks.
  static const std::shared_ptr<const EngineClock>& machine() {
    struct Machine final : EngineClock {
      WallTime wallNow() const override { return std::chrono::system_clock::now(); }
      MonotonicTime monotonicNow() const override { return std::chrono::steady_clock::now(); }
    };
    // Never destroyed: a request still running on a pool thread while the process exits reads it.
    static const auto* clock = new std::shared_ptr<const EngineClock>(std::make_shared<Machine>());
    return *clock;
  }
};

}  // namespace updater
