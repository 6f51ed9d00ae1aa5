// The levels of the engine logger. A message is written when its level's raw value is at most the
// logger's: a logger at `debug` writes everything, one at `silent` nearly nothing.
#pragma once

#include <platform/Log.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

enum class LogLevel { silent = 0, error = 1, warn = 2, info = 3, debug = 4 };

const std::array<LogLevel, 5>& allLogLevels();

// "silent", "error", "warn", "info", "debug".
std::string logLevelName(LogLevel level);
// Exact, case-sensitive.
std::optional<LogLevel> logLevelFromName(std::string_view name);
// 0 to 4.
std::optional<LogLevel> logLevelFromRawValue(int raw);

// The emoji label used until a configuration replaces it (empty for silent).
std::string defaultLabel(LogLevel level);
// The system-log priority of the level.
platform::log::Priority systemLogPriority(LogLevel level);
// The page console's method: "error", "warn", "info" or "debug".
std::string consoleMethod(LogLevel level);

}  // namespace updater
