// The one ISO-8601 formatter of the engine: internet date-time with milliseconds in UTC,
// "2024-05-01T08:30:00.123Z". Stateless after creation, so safe from any thread.
#pragma once

#include <chrono>
#include <string>

namespace updater {

class IsoDateFormatter {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  std::string string(TimePoint date) const;
};

// Created once, on first use.
const IsoDateFormatter& isoDateFormatter();

}  // namespace updater
