// The switches tests set over /_test/switch to make chosen paths misbehave on purpose (README.md,
// "Test endpoints"): fixed answers, waits, truncated bodies and wrong checksums.
//
// Thread-safety: every member may be called from any thread; waiting requests are released by
// reset() and setStopping(true).
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace updateserver {

struct Switch {
  std::string path;    // exact, or a prefix when it ends in '/'
  std::string method;  // empty: every method
  std::string mode;
  nlohmann::json options;  // the switch as set; each mode reads its own keys
  int64_t remaining = -1;  // requests still to affect; -1 until reset

  bool matches(const httplib::Request& req) const;

  // How many of `length` bytes a "truncate" switch lets through: its "bytes", by default half,
  // and always at least one byte short.
  uint64_t cutOf(uint64_t length) const;
  // The rate a "pace" switch sends a download at: its "bytesPerSecond", by default 64 KiB/s.
  uint64_t bytesPerSecond() const;
};

// What became of a request once its switch acted.
struct SwitchOutcome {
  bool answered = false;         // the switch gave the whole answer; nothing else may touch it
  std::optional<Switch> active;  // else the switch the normal answer follows, if any
};

class FaultSwitches {
 public:
  // Sets the switch `body` describes, replacing one with the same "path" and "method"; "off" or
  // "times": 0 only removes. Returns why `body` is no switch, or "" once set.
  std::string set(const nlohmann::json& body);

  // Clears every switch and releases stalled requests, which then answer as if never switched.
  void reset();

  // While stopping, waiting requests give up with 503 and new waits end at once.
  void setStopping(bool stopping);

  // Finds the switch for `req` and uses up one of its "times". A stall waits for the next reset, a
  // slow one for its delay. Fixed answers (429, status, empty, noContent) and a stop during a
  // wait are written to `res` here.
  SwitchOutcome apply(const httplib::Request& req, httplib::Response& res);

 private:
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  bool stopping_ = false;
  uint64_t generation_ = 0;  // counts resets; a stalled request waits for the next one
  std::vector<Switch> switches_;
};

// Sends the first bytes of `res`'s body under the Content-Length of the whole, then drops the
// connection, as a server that dies mid-answer does.
void truncateBody(httplib::Response& res, const Switch& truncate);

// A checksum text that differs from `checksum` in its first character (or 64 zeros for none).
std::string wrongChecksum(std::string checksum);

}  // namespace updateserver
