/*
 * Turns messages into single lines with a label and a tag, drops those above the configured level
 * and writes the rest to the system log or to standard output, with an optional console sink
 * beside them. The settings, the timers and the sink sit behind one mutex. Methods copy what they
 * need under it and release it before producing output, so a slow or re-entrant sink does not hold
 * up other threads.
 */
#include "updater/Logger.h"

#include <platform/Log.h>

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>

namespace updater {

// Later steps override earlier ones: default labels, then the configuration, then the options. A
// configuration asking for "debug" with options set to error ends at error. Labels are merged, so
// a level named in neither source keeps its default.
Logger::Logger(const std::string& tag, const nlohmann::json* configuration, const std::optional<Options>& options) {
  for (auto level : allLogLevels()) labels_[level] = defaultLabel(level);
  setTag(tag);
  if (configuration) configure(*configuration);
  if (options) {
    setLevel(options->level);
    setLabels(options->labels);
    setUseSyslog(options->useSyslog);
  }
}

void Logger::configure(const nlohmann::json& configuration) {
  if (!configuration.is_object()) return;
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto found = configuration.find(name);
    return found == configuration.end() ? nullptr : &*found;
  };
  // A member that is absent or of the wrong type is skipped and the current setting stays, so a
  // partly usable configuration still applies.
  if (auto level = member("level"); level && level->is_string()) setLevelName(level->get<std::string>());
  if (auto labels = member("labels"); labels && labels->is_object()) {
    std::map<std::string, std::string> texts;
    // Labels are taken all together or not at all: {"warn": "W", "info": 3} changes neither,
    // because the number stops the loop before setLabels is reached.
    bool allTexts = true;
    for (auto& [key, value] : labels->items()) {
      if (!value.is_string()) {
        allTexts = false;
        break;
      }
      texts[key] = value.get<std::string>();
    }
    if (allTexts) setLabels(texts);
  }
  if (auto syslog = member("useSyslog"); syslog && syslog->is_boolean()) setUseSyslog(syslog->get<bool>());
}

std::map<std::string, std::string> Logger::labels() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  for (auto& [level, label] : labels_) out[logLevelName(level)] = label;
  return out;
}

void Logger::setLabels(const std::map<std::string, std::string>& labels) {
  std::lock_guard lock(mutex_);
  // Merges into the present labels: unknown level names are ignored and levels not mentioned keep
  // what they had.
  for (auto& [name, label] : labels)
    if (auto level = logLevelFromName(name)) labels_[*level] = label;
}

LogLevel Logger::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void Logger::setLevel(LogLevel level) {
  std::lock_guard lock(mutex_);
  level_ = level;
}

std::string Logger::levelName() const { return logLevelName(level()); }

void Logger::setLevelName(const std::string& name) {
  if (auto level = logLevelFromName(name)) setLevel(*level);
}

std::string Logger::tag() const {
  std::lock_guard lock(mutex_);
  return tag_;
}

void Logger::setTag(const std::string& tag) {
  // An empty tag leaves the current one in place.
  if (tag.empty()) return;
  std::lock_guard lock(mutex_);
  tag_ = tag;
}

bool Logger::useSyslog() const {
  std::lock_guard lock(mutex_);
  return useSyslog_;
}

void Logger::setUseSyslog(bool useSyslog) {
  std::lock_guard lock(mutex_);
  useSyslog_ = useSyslog;
}

void Logger::setConsoleSink(ConsoleSink sink) {
  std::lock_guard lock(mutex_);
  consoleSink_ = std::move(sink);
}

bool Logger::hasConsoleSink() const {
  std::lock_guard lock(mutex_);
  return static_cast<bool>(consoleSink_);
}

void Logger::printValue(const std::optional<nlohmann::json>& value) {
  // Returns early so that a large value is not serialised when the info level is off.
  if (level() < LogLevel::info) return;
  if (!value) return info("nil");
  // Strings print without quotes, other values as compact JSON. The replace handler substitutes
  // invalid UTF-8, where the default handler would make dump throw.
  info(value->is_string() ? value->get<std::string>() : value->dump(-1, ' ', false,
                                                                    nlohmann::json::error_handler_t::replace));
}

void Logger::log(LogLevel level, const std::string& message) {
  std::string label, tag;
  ConsoleSink sink;
  {
    // Copies are taken in this scope because emit locks the same mutex again and the sink may call
    // back into the logger.
    std::lock_guard lock(mutex_);
    auto found = labels_.find(level);
    if (found == labels_.end()) return;
    label = found->second;
    tag = tag_;
    sink = consoleSink_;
  }
  emit(level, label, tag, message);
  if (sink) sink(level, label + " " + tag + " : " + message);
}

void Logger::logLabelled(LogLevel level, const std::optional<std::string>& label, const std::string& tag,
                         const std::string& message) {
  std::string chosen;
  // A given label is used even when it is empty; only an absent one falls back to the level's own.
  // The console sink is not called on this path.
  if (label) {
    chosen = *label;
  } else {
    std::lock_guard lock(mutex_);
    auto found = labels_.find(level);
    if (found == labels_.end()) return;
    chosen = found->second;
  }
  emit(level, chosen, tag, message);
}

void Logger::emit(LogLevel level, const std::string& label, const std::string& tag, const std::string& message) {
  bool toSyslog;
  {
    std::lock_guard lock(mutex_);
    // Levels compare by their order in the enum, so a message at exactly level_ still passes.
    if (level_ < level) return;
    toSyslog = useSyslog_;
  }
  std::string line;
  // Three layouts: "[tag]: text" without a label, "[tag] label: text" for an ASCII label, and the
  // label in front when its first byte is 0x80 or above, as with the default symbols. The cast
  // matters because a signed char would be below 0x80 for such bytes too.
  if (label.empty())
    line = "[" + tag + "]: " + message;
  else if (static_cast<unsigned char>(label.front()) < 0x80)
    line = "[" + tag + "] " + label + ": " + message;
  else
    line = label + " [" + tag + "]: " + message;
  if (toSyslog)
    platform::log::system(systemLogPriority(level), "", line);
  else
    platform::log::standardOutput(line);
}

void Logger::time(const std::optional<std::string>& label) {
  std::lock_guard lock(mutex_);
  // Starting a label that is already running restarts it from now.
  timers_[label.value_or(kDefaultTimerLabel)] = Clock::now();
}

void Logger::timeLog(const std::optional<std::string>& label) {
  const std::string key = label.value_or(kDefaultTimerLabel);
  std::optional<Clock::time_point> started;
  {
    std::lock_guard lock(mutex_);
    auto found = timers_.find(key);
    if (found != timers_.end()) started = found->second;
  }
  if (!started) return warn("timer " + key + " does not exist");
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *started);
  info(key + ": " + formatElapsed(elapsed));
}

void Logger::timeEnd(const std::optional<std::string>& label) {
  // Reports before erasing, and before locking, since timeLog takes the mutex itself. For an
  // unknown label it warns and the erase does nothing.
  timeLog(label);
  std::lock_guard lock(mutex_);
  timers_.erase(label.value_or(kDefaultTimerLabel));
}

void Logger::trace() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  // The names come in one allocated block, so a single free of the array releases them all. If the
  // allocation fails the result is null and each frame prints as "?".
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text = "(\n";
  for (int i = 0; i < count; ++i) {
    text += "    \"" + std::string(symbols ? symbols[i] : "?") + "\"";
    text += i + 1 < count ? ",\n" : "\n";
  }
  text += ")";
  std::free(symbols);
  info(text);
}

std::string Logger::formatElapsed(std::chrono::milliseconds elapsed) {
  const long long ms = elapsed.count();
  char text[64];
  // Examples: 999 gives "999ms", 1500 gives "1.500s", 61234 gives "1:01.234 (min:sec.ms)" and
  // 3661000 gives "1:01:01 (hr:min:sec)", where milliseconds are dropped.
  if (ms < 1000)
    std::snprintf(text, sizeof text, "%lldms", ms);
  else if (ms < 60'000)
    std::snprintf(text, sizeof text, "%lld.%03llds", ms / 1000, ms % 1000);
  else if (ms < 3'600'000)
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld (min:sec.ms)", ms / 60'000, ms / 1000 % 60, ms % 1000);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld (hr:min:sec)", ms / 3'600'000, ms / 60'000 % 60,
                  ms / 1000 % 60);
  return text;
}

}  // namespace updater
