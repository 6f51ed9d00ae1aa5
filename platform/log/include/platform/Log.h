// The system log and standard output, the two places the engine writes its lines.
//
// Thread-safe. Tests install a Capture to read back what was written, because many log texts are
// part of the system's observable behaviour.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform::log {

enum class Priority { Debug, Info, Notice, Warning, Error, Fault };

enum class Destination { System, StandardOutput };

struct Record {
  Destination destination;
  Priority priority;
  std::string category;  // the subsystem or tag of the writer; empty for plain lines
  std::string message;
};

// Writes to the system log (syslog) with the priority's level; `category` names the writer.
// Warning, error and fault lines also go to standard error as "<category>: <message>".
void system(Priority priority, std::string_view category, std::string_view message);

// Writes one line to standard output.
void standardOutput(std::string_view line);

// While alive, every record is also kept here (and still written out unless `quiet`).
// Captures nest; each sees the records written during its own lifetime.
class Capture;
// Internal to the log module: hand a record to the live captures; whether one keeps lines quiet.
void deliver(const Record& record);
bool anyQuietCapture();

class Capture {
 public:
  explicit Capture(bool quiet = true);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Every message, in order.
  std::vector<std::string> messages() const;
  // True when some message contains `text`.
  bool contains(std::string_view text) const;
  // Waits until some message contains `text`; false when none does by the end of the timeout.
  bool waitFor(std::string_view text, std::chrono::milliseconds timeout) const;
  void clear();

 private:
  friend void deliver(const Record& record);
  friend bool anyQuietCapture();
  void add(const Record& record);
  bool quiet_;
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Record> records_;
};

}  // namespace platform::log
