// A prepared HTTP request: what the session sends. A plain value; callers build it, adjust it
// (time-out, Range) and hand a copy to the session.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

struct HttpRequest {
  std::string url;
  std::string method = "GET";
  std::vector<std::pair<std::string, std::string>> headers;  // in sending order
  std::optional<std::string> body;
  // Seconds the transfer may stay idle (nothing sent or received) before it fails with the
  // time-out error; 0 or less leaves it unbounded.
  double timeoutSeconds = 60.0;
  // Downloads only. Below `lowSpeedBytesPerSecond` for `lowSpeedSeconds` in a row the transfer
  // ends with the time-out error saying so (0 in either: no least speed); at `deadline` it ends
  // with the time-out error whatever it is doing.
  std::int64_t lowSpeedBytesPerSecond = 0;
  std::int64_t lowSpeedSeconds = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The value of the first header of that name (compared without case), or none.
  std::optional<std::string> header(std::string_view name) const;
  // Replaces every header of that name with one holding `value`.
  void setHeader(const std::string& name, std::string value);
};

// ASCII case-insensitive equality, as header names compare.
bool sameHeaderName(std::string_view a, std::string_view b);

}  // namespace updater
