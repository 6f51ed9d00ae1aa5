// The engine's log: one tagged, labelled line per message, to the system log or standard output,
// and every message (whatever the threshold) to a console sink when one is set. The plugin layer
// points the sink at the page's JavaScript console; the engine knows nothing of web views.
//
// Thread-safety: every method may be called from any thread; the settings, timers and sink sit
// behind one mutex. The sink is called outside it, on the logging thread, and must not block.
#pragma once

#include "updater/LogLevel.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

class Logger {
 public:
  struct Options {
    LogLevel level = LogLevel::info;
    std::map<std::string, std::string> labels;  // level name -> label
    bool useSyslog = false;
  };

  // Receives the level and "<label> <tag> : <message>" of every message.
  using ConsoleSink = std::function<void(LogLevel level, const std::string& text)>;

  static constexpr const char* kDefaultTimerLabel = "default";

  // Defaults first (level info, emoji labels, standard output), then `configuration`, the "Logger"
  // section of the plugin settings ("level", "labels", "useSyslog"; values of the wrong type are
  // ignored), then `options`, which win.
  explicit Logger(const std::string& tag = "", const nlohmann::json* configuration = nullptr,
                  const std::optional<Options>& options = std::nullopt);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One entry per level name.
  std::map<std::string, std::string> labels() const;
  // Replaces the labels of the levels named; other keys are ignored, other levels keep theirs.
  void setLabels(const std::map<std::string, std::string>& labels);
  LogLevel level() const;
  void setLevel(LogLevel level);
  std::string levelName() const;
  // A text that names no level is ignored.
  void setLevelName(const std::string& name);
  std::string tag() const;
  // An empty tag is ignored.
  void setTag(const std::string& tag);
  bool useSyslog() const;
  void setUseSyslog(bool useSyslog);
  // Applies the "Logger" section of the plugin settings, as the constructor does.
  void configure(const nlohmann::json& configuration);
  void setConsoleSink(ConsoleSink sink);
  bool hasConsoleSink() const;

  void error(const std::string& message) { log(LogLevel::error, message); }
  void warn(const std::string& message) { log(LogLevel::warn, message); }
  void info(const std::string& message) { log(LogLevel::info, message); }
  void debug(const std::string& message) { log(LogLevel::debug, message); }
  // The same as info.
  void print(const std::string& message) { log(LogLevel::info, message); }
  // Logs the value's text at info ("nil" when absent), when the threshold lets info through.
  void printValue(const std::optional<nlohmann::json>& value);

  // Writes the line (subject to the threshold) and hands it to the console sink (always).
  void log(LogLevel level, const std::string& message);
  // Writes with the given label (the level's when absent) and tag; not given to the sink.
  void logLabelled(LogLevel level, const std::optional<std::string>& label, const std::string& tag,
                   const std::string& message);
  // Formats and writes one line when the threshold lets the level through.
  void emit(LogLevel level, const std::string& label, const std::string& tag, const std::string& message);

  void time(const std::optional<std::string>& label = std::nullopt);
  void timeLog(const std::optional<std::string>& label = std::nullopt);
  void timeEnd(const std::optional<std::string>& label = std::nullopt);
  // Logs the calling thread's stack at info.
  void trace();

  // "123ms", "1.234s", "2:05.120 (min:sec.ms)", "1:02:03 (hr:min:sec)".
  static std::string formatElapsed(std::chrono::milliseconds elapsed);

 private:
  using Clock = std::chrono::steady_clock;

  mutable std::mutex mutex_;
  std::map<LogLevel, std::string> labels_;
  LogLevel level_ = LogLevel::info;
  std::string tag_;
  std::map<std::string, Clock::time_point> timers_;
  bool useSyslog_ = false;
  ConsoleSink consoleSink_;
};

}  // namespace updater
