// The delay conditions that hold a staged bundle back from being installed: a JSON array of
// {"kind", "value"} kept in the user defaults. Part of the update scheduling.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "updater/plugin/SemanticVersion.h"

#include "updater/Logger.h"

#include <platform/UserDefaults.h>

#include <nlohmann/json.hpp>

#include <memory>

namespace updater::plugin {

class DelayUpdateUtils {
 public:
  static constexpr const char* delayConditionPreferences = "DELAY_CONDITION_PREFERENCES_DROVIK";
  enum class Source { killed, background, foreground };

  DelayUpdateUtils(Logger& logger, SemanticVersion currentVersionNative, platform::UserDefaults& defaults)
      : logger_(logger), currentVersionNative_(currentVersionNative), defaults_(defaults) {}

  // False when the value is not an array of conditions with a text kind.
  bool setMultiDelay(const nlohmann::json& conditions);
  void cancelDelay();
  nlohmann::json conditions() const;
  bool hasConditions() const { return !conditions().empty(); }
  // Drops the conditions the event or the clock has satisfied, and those that cannot be read.
  void checkCancelDelay(Source source);

 private:
  Logger& logger_;
  const SemanticVersion currentVersionNative_;
  platform::UserDefaults& defaults_;
};

}  // namespace updater::plugin
