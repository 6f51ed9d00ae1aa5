// The engine's log: one tagged, labelled line per message, to the system log or standard output,
// mirrored into the page's JavaScript console when a web view is attached.
//
// Thread-safety: every method may be called from any thread; the settings, timers and web view sit
// behind one mutex. The console mirror is queued on the main queue and never blocks the caller.
// The logger holds the web view weakly: the host owns it, and a mirror queued after the view is gone
// is dropped.
#pragma once

#include "updater/LogLevel.h"

#include <runtime/InstanceConfiguration.h>
#include <runtime/WebView.h>

#include <nlohmann/json.hpp>

#include <chrono>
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

  static constexpr const char* kDefaultTimerLabel = "default";

  // Defaults first (level info, emoji labels, standard output), then the "Logger" section of the
  // configuration's plugin settings ("level", "labels", "useSyslog"), then `options`, which win.
  explicit Logger(const std::string& tag = "", const runtime::InstanceConfiguration* configuration = nullptr,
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
  std::shared_ptr<runtime::WebView> webView() const;
  void setWebView(const std::shared_ptr<runtime::WebView>& webView);

  // The value at "Logger.<name>" of the configuration's plugin settings, or nothing.
  static std::optional<nlohmann::json> readLoggerConfig(const std::string& name,
                                                        const runtime::InstanceConfiguration& configuration);

  void error(const std::string& message) { log(LogLevel::error, message); }
  void warn(const std::string& message) { log(LogLevel::warn, message); }
  void info(const std::string& message) { log(LogLevel::info, message); }
  void debug(const std::string& message) { log(LogLevel::debug, message); }
  // The same as info.
  void print(const std::string& message) { log(LogLevel::info, message); }
  // Logs the value's text at info ("nil" when absent), when the threshold lets info through.
  void printValue(const std::optional<nlohmann::json>& value);

  // Writes the line (subject to the threshold) and mirrors it to the page (always).
  void log(LogLevel level, const std::string& message);
  // Writes with the given label (the level's when absent) and tag; not mirrored.
  void logLabelled(LogLevel level, const std::optional<std::string>& label, const std::string& tag,
                   const std::string& message);
  // Formats and writes one line when the threshold lets the level through.
  void emit(LogLevel level, const std::string& label, const std::string& tag, const std::string& message);

  void time(const std::optional<std::string>& label = std::nullopt);
  void timeLog(const std::optional<std::string>& label = std::nullopt);
  void timeEnd(const std::optional<std::string>& label = std::nullopt);
  // Logs the calling thread's stack at info.
  void trace();

  // The text as a JavaScript string literal that cannot end early, whatever it holds.
  static std::string javaScriptStringLiteral(std::string_view text);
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
  std::weak_ptr<runtime::WebView> webView_;
};

}  // namespace updater
