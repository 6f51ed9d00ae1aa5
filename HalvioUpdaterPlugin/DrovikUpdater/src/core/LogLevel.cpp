/*
 * Maps a log level to its text name and back, and picks the label, system log priority and console
 * method that go with it. Parsing a name walks the level list and compares each entry with the
 * level-to-name switch, so a new level must be in both before its name can be read.
 */
#include "updater/LogLevel.h"

namespace updater {

const std::array<LogLevel, 5>& allLogLevels() {
  static const std::array<LogLevel, 5> all = {LogLevel::silent, LogLevel::error, LogLevel::warn, LogLevel::info,
                                              LogLevel::debug};
  return all;
}

std::string logLevelName(LogLevel level) {
  switch (level) {
    case LogLevel::silent: return "silent";
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
  }
  return "info";
}

std::optional<LogLevel> logLevelFromName(std::string_view name) {
  // The match is exact and case-sensitive: "warn" is found, while "Warn" or an empty name gives
  // nullopt.
  for (auto level : allLogLevels())
    if (logLevelName(level) == name) return level;
  return std::nullopt;
}

std::optional<LogLevel> logLevelFromRawValue(int raw) {
  // Checked before the cast, so 5 or -1 gives nullopt instead of a LogLevel with no enumerator.
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<LogLevel>(raw);
}

std::string defaultLabel(LogLevel level) {
  switch (level) {
    case LogLevel::silent: return "";
    case LogLevel::error: return "\U0001F534";
    case LogLevel::warn: return "\U0001F7E0";
    case LogLevel::info: return "\U0001F7E2";
    case LogLevel::debug: return "\U0001F50E";
  }
  return "";
}

// silent has no priority of its own and shares Info.
platform::log::Priority systemLogPriority(LogLevel level) {
  switch (level) {
    case LogLevel::error: return platform::log::Priority::Error;
    case LogLevel::warn: return platform::log::Priority::Notice;
    case LogLevel::debug: return platform::log::Priority::Debug;
    case LogLevel::silent:
    case LogLevel::info: return platform::log::Priority::Info;
  }
  return platform::log::Priority::Info;
}

std::string consoleMethod(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::debug: return "debug";
    case LogLevel::silent:
    case LogLevel::info: return "info";
  }
  return "info";
}

}  // namespace updater
