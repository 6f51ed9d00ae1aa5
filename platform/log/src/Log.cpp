/*
 * Hands each line to the live captures first, then writes it to syslog, standard error or standard
 * output unless a capture is quiet. Captures enter themselves in one process-wide list guarded by
 * the registry mutex, and each guards its records with a mutex of its own. Delivery locks the
 * registry first and the capture second, so code that holds a capture's mutex must not log or
 * create a capture, or it can deadlock.
 */
#include "platform/Log.h"

#include <syslog.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace platform::log {
namespace {

// Never destroyed: detached threads may still log while the process exits.
std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}

std::vector<Capture*>& captures() {
  static auto* list = new std::vector<Capture*>;
  return *list;
}

int syslogPriority(Priority p) {
  switch (p) {
    case Priority::Debug: return LOG_DEBUG;
    case Priority::Info: return LOG_INFO;
    case Priority::Notice: return LOG_NOTICE;
    case Priority::Warning: return LOG_WARNING;
    case Priority::Error: return LOG_ERR;
    case Priority::Fault: return LOG_CRIT;
  }
  return LOG_INFO;
}

}  // namespace

void deliver(const Record& record) {
  // Held through the whole loop, so that no capture can be destroyed between being found in the
  // list and receiving the record.
  std::lock_guard lock(registryMutex());
  for (Capture* c : captures()) c->add(record);
}

bool anyQuietCapture() {
  std::lock_guard lock(registryMutex());
  return std::any_of(captures().begin(), captures().end(), [](Capture* c) { return c->quiet_; });
}

void system(Priority priority, std::string_view category, std::string_view message) {
  Record record{Destination::System, priority, std::string(category), std::string(message)};
  // Comes before the quiet check, so a quiet capture still receives the line it keeps from the
  // outputs. One quiet capture silences them for the whole process, even while others are not
  // quiet.
  deliver(record);
  if (anyQuietCapture()) return;
  // The fixed format takes the length along: a string_view need not end in a zero byte, and a
  // percent sign in the message must not be read as a format.
  syslog(syslogPriority(priority), "%.*s", static_cast<int>(message.size()), message.data());
  // Warnings and errors also go to standard error: a machine without a log socket would show them
  // nowhere, and they are what a user may have to act on.
  if (priority == Priority::Warning || priority == Priority::Error || priority == Priority::Fault) {
    // Built whole and written in one call, so that lines from several threads do not mix.
    std::string line = std::string(category) + (category.empty() ? "" : ": ") + std::string(message) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void standardOutput(std::string_view line) {
  Record record{Destination::StandardOutput, Priority::Info, {}, std::string(line)};
  deliver(record);
  if (anyQuietCapture()) return;
  // The text and its newline are separate calls; this lock keeps another thread's line from
  // landing between them.
  static auto* outMutex = new std::mutex;
  std::lock_guard lock(*outMutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

Capture::Capture(bool quiet) : quiet_(quiet) {
  std::lock_guard lock(registryMutex());
  captures().push_back(this);
}

Capture::~Capture() {
  // Waits for a delivery under way to finish; once the pointer is out of the list, no writer can
  // reach this object.
  std::lock_guard lock(registryMutex());
  auto& list = captures();
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

void Capture::add(const Record& record) {
  std::lock_guard lock(mutex_);
  records_.push_back(record);
  added_.notify_all();
}

std::vector<Record> Capture::records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::vector<std::string> Capture::messages() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(records_.size());
  for (const auto& r : records_) out.push_back(r.message);
  return out;
}

bool Capture::contains(std::string_view text) const {
  std::lock_guard lock(mutex_);
  return std::any_of(records_.begin(), records_.end(),
                     [&](const Record& r) { return r.message.find(text) != std::string::npos; });
}

bool Capture::waitFor(std::string_view text, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first wait, so a message recorded earlier, and not cleared
  // since, counts at once.
  return added_.wait_for(lock, timeout, [&] {
    return std::any_of(records_.begin(), records_.end(),
                       [&](const Record& r) { return r.message.find(text) != std::string::npos; });
  });
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

}  // namespace platform::log
