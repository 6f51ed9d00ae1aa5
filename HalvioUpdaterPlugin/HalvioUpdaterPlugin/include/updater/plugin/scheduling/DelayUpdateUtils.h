// The delay conditions that hold an update back: until some time was spent in the background
// ("background", milliseconds), until the process was killed and started again ("kill"), until the
// native version reaches a version ("nativeVersion"), until a date has passed ("date"). The list
// is a JSON array of {"kind", "value"} kept in the user defaults under
// "DELAY_CONDITION_PREFERENCES_DROVIK"; the page replaces or clears it ("setMultiDelay",
// "cancelDelay") and every start, move to the background and return to the foreground re-evaluates
// it, dropping what is met and what cannot be read. While it holds a condition, no automatic run
// applies a bundle and no move to the background installs one.
//
// Time in the background is measured on the monotonic clock from a move to the background in this
// process, so that a wall clock set back or forward meanwhile neither holds the update nor lets it
// go early; the move's wall-clock time is also stored, and only a move of an earlier process (the
// app was ended in the background) is measured by it. "date" is a calendar time: the wall clock.
//
// Thread-safety: every method may be called from any thread; the list and the background timestamp
// are read and written under one mutex.
#pragma once

#include "updater/plugin/base/SemanticVersion.h"
#include "updater/plugin/base/UpdaterContext.h"

#include "updater/EngineClock.h"

#include <runtime/PluginCall.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater::plugin {

enum class DelayUntilNext { background, kill, nativeVersion, date };

// The kind's text ("background", "kill", "nativeVersion", "date").
std::string toString(DelayUntilNext kind);
// Exact names; any other text is `background`.
DelayUntilNext parseDelayKind(const std::string& text);

class DelayCondition {
 public:
  DelayCondition(DelayUntilNext kind, std::optional<std::string> value) : kind_(kind), value_(std::move(value)) {}

  DelayUntilNext kind() const { return kind_; }
  std::string kindText() const { return plugin::toString(kind_); }
  const std::optional<std::string>& value() const { return value_; }
  // {"kind": name, "value": value or ""}
  nlohmann::json toJSON() const;
  // { "kind": "K", "value": "V"}
  std::string toString() const;
  bool operator==(const DelayCondition& other) const = default;

 private:
  DelayUntilNext kind_;
  std::optional<std::string> value_;
};

// One element of the stored list: none unless it is an object with a text "kind"; a "value" that
// is not a text is absent.
std::optional<DelayCondition> delayConditionFromObject(const nlohmann::json& element);

enum class CancelDelaySource { killed, background, foreground };
// "KILLED", "BACKGROUND", "FOREGROUND".
std::string toString(CancelDelaySource source);

class DelayUpdateUtils {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr const char* DELAY_CONDITION_PREFERENCES = "DELAY_CONDITION_PREFERENCES_DROVIK";
  static constexpr const char* BACKGROUND_TIMESTAMP_KEY = "BACKGROUND_TIMESTAMP_KEY_DROVIK";

  // The native version is the one start-up parsed into the context.
  explicit DelayUpdateUtils(UpdaterContext& context) : context_(context) {}

  void checkCancelDelay(CancelDelaySource source);
  void saveDelayConditions(const std::string& json);
  // The app moves to the background now.
  void noteMovedToBackground();
  // The app moved to the background at `ms`, milliseconds since 1970 on the engine's wall clock
  // (no later than now).
  void setBackgroundTimestamp(std::int64_t ms);
  void unsetBackgroundTimestamp();
  void cancelAllDelays(const std::string& source);
  // The accepted forms: ISO 8601 with a zone, with or without fractional seconds, and local time
  // "yyyy-MM-ddTHH:mm:ss" with or without ".SSS".
  // Microseconds, so years past 2262 do not overflow.
  using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;
  static std::optional<Date> parseDelayDate(const std::string& text);

  // The stored conditions (elements that decode to nothing left out).
  std::vector<DelayCondition> storedConditions() const;
  bool hasDelayConditions() const { return !storedConditions().empty(); }

  // Page methods.
  void setMultiDelay(const CallPtr& call);
  void cancelDelay(const CallPtr& call);

 private:
  std::vector<DelayCondition> readLocked(bool logUnreadable) const;
  void saveLocked(const std::string& json);
  void cancelLocked(const std::string& source);
  std::int64_t getBackgroundTimestamp() const;
  // Milliseconds in the background since the last move there.
  std::int64_t backgroundForLocked(const EngineClock& clock) const;
  // `backgroundFor`: milliseconds in the background; `clock` gives the wall clock a date is read by.
  bool keep(const DelayCondition& condition, std::size_t index, CancelDelaySource source, std::int64_t backgroundFor,
            const EngineClock& clock) const;
  std::shared_ptr<const EngineClock> clock() const;

  UpdaterContext& context_;
  mutable std::mutex mutex_;
  // The move to the background of this process, on the monotonic clock; under mutex_.
  std::optional<EngineClock::MonotonicTime> backgroundAt_;
};

}  // namespace updater::plugin
