// Durations taken from the configuration and from pages: 64-bit numbers clamped into the range the
// engine's timers accept, then converted without overflow (a huge number never wraps to a short
// wait). Free functions without state.
#pragma once

#include <platform/Dispatch.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace updater::plugin {

// The longest wait given to any timer of the plugin: 2^31 - 1 ms, about 24.8 days.
inline constexpr std::int64_t kLongestWaitMs = 2147483647;
inline constexpr std::int64_t kLongestWaitSeconds = kLongestWaitMs / 1000;

// `ms` within [lowest, kLongestWaitMs].
constexpr std::int64_t clampMilliseconds(std::int64_t ms, std::int64_t lowest = 0) {
  return std::clamp<std::int64_t>(ms, lowest, kLongestWaitMs);
}

// `seconds` within [lowest, kLongestWaitSeconds].
constexpr std::int64_t clampSeconds(std::int64_t seconds, std::int64_t lowest = 0) {
  return std::clamp<std::int64_t>(seconds, lowest, kLongestWaitSeconds);
}

inline platform::dispatch::Duration durationOfMilliseconds(std::int64_t ms) {
  return std::chrono::milliseconds(clampMilliseconds(ms));
}

inline platform::dispatch::Duration durationOfSeconds(std::int64_t seconds) {
  return std::chrono::seconds(clampSeconds(seconds));
}

// Milliseconds since 1970 on the wall clock (for records and statistics, never for time-outs).
inline std::int64_t nowMillisecondsSince1970() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace updater::plugin
