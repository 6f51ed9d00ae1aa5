/*
 * Holds back a pending update until its stored delay conditions are met. The conditions live as a
 * JSON list under one preferences key: setMultiDelay writes the list, checkCancelDelay reads it
 * back, asks keep about each entry and stores what remains. The time spent in the background is
 * measured from a start kept both in memory, on the monotonic clock, and in preferences, as
 * wall-clock milliseconds. One mutex covers the list and that start, and functions whose names end
 * in Locked expect the caller to hold it. A foreground check has to run before the background
 * timestamp is removed, because it needs that start.
 */
#include "updater/plugin/scheduling/DelayUpdateUtils.h"

#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"

#include <glib.h>

#include <charconv>
#include <regex>

namespace updater::plugin {

namespace {

// L of a background condition: a decimal 64-bit integer (optional sign, digits only), else 0.
std::int64_t longValueOf(const std::optional<std::string>& value) {
  if (!value || value->empty()) return 0;
  std::string_view text = *value;
  // from_chars accepts a minus sign but no plus, so the plus is taken off by hand.
  if (text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return 0;
  std::int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Text left over after the digits voids the whole value, so "500ms" gives 0 and not 500; a
  // number beyond 64 bits gives 0 too.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return number;
}

std::optional<DelayUpdateUtils::Date> fromGlib(const std::string& text, bool local) {
  GTimeZone* zone = local ? g_time_zone_new_local() : g_time_zone_new_utc();
  // The zone passed in counts only for text that names no offset of its own. The result is null
  // for text of the right shape that is no real date, such as month 13.
  GDateTime* when = g_date_time_new_from_iso8601(text.c_str(), zone);
  g_time_zone_unref(zone);
  if (!when) return std::nullopt;
  // Whole seconds and the sub-second part are joined into microseconds since 1970: 2 s and 250000
  // µs give 2250000.
  const gint64 micros = g_date_time_to_unix(when) * G_USEC_PER_SEC + g_date_time_get_microsecond(when);
  g_date_time_unref(when);
  return DelayUpdateUtils::Date(std::chrono::microseconds(micros));
}

}  // namespace

std::string toString(DelayUntilNext kind) {
  switch (kind) {
    case DelayUntilNext::background: return "background";
    case DelayUntilNext::kill: return "kill";
    case DelayUntilNext::nativeVersion: return "nativeVersion";
    case DelayUntilNext::date: return "date";
  }
  return "background";
}

// The match is exact, and unknown text falls back to background, so "Kill" becomes a background
// condition.
DelayUntilNext parseDelayKind(const std::string& text) {
  if (text == "kill") return DelayUntilNext::kill;
  if (text == "nativeVersion") return DelayUntilNext::nativeVersion;
  if (text == "date") return DelayUntilNext::date;
  return DelayUntilNext::background;
}

std::string toString(CancelDelaySource source) {
  switch (source) {
    case CancelDelaySource::killed: return "KILLED";
    case CancelDelaySource::background: return "BACKGROUND";
    case CancelDelaySource::foreground: return "FOREGROUND";
  }
  return "";
}

// A missing value is written as an empty string; keep treats the two alike, so storing and reading
// back does not change a verdict.
nlohmann::json DelayCondition::toJSON() const { return {{"kind", kindText()}, {"value", value_.value_or("")}}; }

std::string DelayCondition::toString() const {
  return "{ \"kind\": \"" + kindText() + "\", \"value\": \"" + value_.value_or("") + "\"}";
}

// An element without a string kind is no condition at all, while a value that is not a string only
// counts as missing: a background condition with the number 5 is later read as 0.
std::optional<DelayCondition> delayConditionFromObject(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto kind = element.find("kind");
  if (kind == element.end() || !kind->is_string()) return std::nullopt;
  std::optional<std::string> value;
  if (auto v = element.find("value"); v != element.end() && v->is_string()) value = v->get<std::string>();
  return DelayCondition(parseDelayKind(kind->get<std::string>()), value);
}

// The whole text must match, so a date without a time is refused. "2030-01-02T03:04:05Z" is read
// as UTC, and the same text without the Z in the device's local zone. Without an offset, a
// fraction must have exactly three digits.
std::optional<DelayUpdateUtils::Date> DelayUpdateUtils::parseDelayDate(const std::string& text) {
  static const std::regex withZone(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
  static const std::regex localTime(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3})?)");
  if (std::regex_match(text, withZone)) return fromGlib(text, false);
  if (std::regex_match(text, localTime)) return fromGlib(text, true);
  return std::nullopt;
}

// Needs mutex_ held. Elements that are no condition are skipped without a log line, and they
// vanish from preferences once checkCancelDelay writes the list back.
std::vector<DelayCondition> DelayUpdateUtils::readLocked(bool logUnreadable) const {
  const std::string text = context_.defaults().string(DELAY_CONDITION_PREFERENCES).value_or("[]");
  // Parsing without exceptions yields a discarded value for broken text. This result serves the
  // warning alone; the conditions below come from fromJsonArr.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (logUnreadable && !text.empty() && (parsed.is_discarded() || !parsed.is_array()))
    context_.logger().warn("Stored delay conditions are not a list and are dropped");
  std::vector<DelayCondition> conditions;
  for (const auto& element : fromJsonArr(text))
    if (auto condition = delayConditionFromObject(element)) conditions.push_back(*condition);
  return conditions;
}

std::vector<DelayCondition> DelayUpdateUtils::storedConditions() const {
  std::lock_guard lock(mutex_);
  return readLocked(false);
}

// Needs mutex_ held. The new text replaces the whole stored list; nothing is merged.
void DelayUpdateUtils::saveLocked(const std::string& json) {
  context_.defaults().set(DELAY_CONDITION_PREFERENCES, json);
  context_.defaults().synchronize();
  context_.logger().info("Delay update saved");
}

void DelayUpdateUtils::saveDelayConditions(const std::string& json) {
  std::lock_guard lock(mutex_);
  saveLocked(json);
}

// Needs mutex_ held. With the key gone, readLocked falls back to "[]" and finds no conditions.
void DelayUpdateUtils::cancelLocked(const std::string& source) {
  context_.defaults().removeObject(DELAY_CONDITION_PREFERENCES);
  context_.defaults().synchronize();
  context_.logger().info("All delays canceled from " + source);
}

void DelayUpdateUtils::cancelAllDelays(const std::string& source) {
  std::lock_guard lock(mutex_);
  cancelLocked(source);
}

// Wall and monotonic readings have to come from the same clock, so callers fetch it once and use
// it for both. Without a core the machine's own clock steps in.
std::shared_ptr<const EngineClock> DelayUpdateUtils::clock() const {
  const auto& core = context_.core();
  return core ? core->settings().clock() : EngineClock::machine();
}

namespace {

std::int64_t millisecondsSince1970(EngineClock::WallTime time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

void DelayUpdateUtils::noteMovedToBackground() { setBackgroundTimestamp(millisecondsSince1970(clock()->wallNow())); }

void DelayUpdateUtils::setBackgroundTimestamp(std::int64_t ms) {
  const auto now = clock();
  std::lock_guard lock(mutex_);
  // The wall-clock stamp is turned into a point on the monotonic clock: with now at 10000 and ms
  // at 7000, the start lies 3000 ms back. A stamp in the future counts as this very moment.
  const std::int64_t ago = std::max<std::int64_t>(0, millisecondsSince1970(now->wallNow()) - ms);
  backgroundAt_ = now->monotonicNow() - std::chrono::milliseconds(ago);
  context_.defaults().set(BACKGROUND_TIMESTAMP_KEY, ms);
  context_.defaults().synchronize();
  context_.logger().info("Background timestamp saved");
}

void DelayUpdateUtils::unsetBackgroundTimestamp() {
  std::lock_guard lock(mutex_);
  // Memory and preferences are cleared together; a start left in either one would still be used by
  // backgroundForLocked.
  backgroundAt_.reset();
  context_.defaults().removeObject(BACKGROUND_TIMESTAMP_KEY);
  context_.defaults().synchronize();
  context_.logger().info("Background timestamp removed");
}

// A missing or non-integer entry reads as 0. It takes no lock itself, so backgroundForLocked can
// call it with mutex_ held.
std::int64_t DelayUpdateUtils::getBackgroundTimestamp() const {
  auto value = context_.defaults().object(BACKGROUND_TIMESTAMP_KEY);
  if (!value || !value->is_number_integer()) return 0;
  // An unsigned number above the signed maximum would turn negative in the conversion below.
  if (value->is_number_unsigned() && value->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return 0;
  return value->get<std::int64_t>();
}

// Needs mutex_ held. The start in memory wins, since changes to the wall clock do not touch it.
std::int64_t DelayUpdateUtils::backgroundForLocked(const EngineClock& clock) const {
  if (backgroundAt_)
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.monotonicNow() - *backgroundAt_).count();
  // A move of an earlier process: only the wall clock spans the two. Saturating, so a timestamp from
  // the far future or past never wraps the difference; a clock set back reads as no time at all,
  // and the next move to the background is measured on the monotonic clock again.
  const std::int64_t stamp = getBackgroundTimestamp();
  const std::int64_t now = millisecondsSince1970(clock.wallNow());
  // Now 10000 and stamp 7000 give 3000. The sum INT64_MAX + stamp is formed only for a negative
  // stamp, so the overflow test cannot itself overflow.
  return stamp > now ? 0 : (stamp < 0 && now > INT64_MAX + stamp ? INT64_MAX : now - stamp);
}

// Returns true if the condition stays. Background and kill conditions depend on the source of the
// check, whereas date and nativeVersion conditions are judged the same way whatever the source.
bool DelayUpdateUtils::keep(const DelayCondition& condition, std::size_t index, CancelDelaySource source,
                            std::int64_t backgroundFor, const EngineClock& clock) const {
  auto& logger = context_.logger();
  const std::string value = condition.value().value_or("");
  const std::string at = " at index " + std::to_string(index);
  switch (condition.kind()) {
    case DelayUntilNext::background: {
      if (source == CancelDelaySource::foreground) {
        const std::int64_t delta = backgroundFor;
        const std::int64_t longValue = longValueOf(condition.value());
        // The time away must exceed the value: 5000 is kept after exactly 5000 ms and dropped
        // after 5001. An unreadable value counts as 0, so it goes after the first full
        // millisecond.
        if (longValue < delta) {
          logger.info("Background condition (value: " + value + ") deleted" + at + ". Delta: " + std::to_string(delta) +
                      ", longValue: " + std::to_string(longValue));
          return false;
        }
      }
      logger.info("Background delay (value: " + value + ") condition kept" + at + " (source: " + toString(source) + ")");
      return true;
    }
    case DelayUntilNext::kill:
      // Moves to the foreground or background leave a kill condition in place, however long they
      // last.
      if (source == CancelDelaySource::killed) {
        logger.info("Kill delay (value: " + value + ") removed" + at + " after app kill");
        return false;
      }
      logger.info("Kill delay (value: " + value + ") condition kept" + at + " (source: " + toString(source) + ")");
      return true;
    case DelayUntilNext::date: {
      // A date that is empty or cannot be parsed could never expire and would block updates for
      // good, so it is dropped.
      if (value.empty()) {
        logger.error("Date delay (value: ) condition removed due to empty value" + at);
        return false;
      }
      auto when = parseDelayDate(value);
      if (!when) {
        logger.error("Date delay (value: " + value + ") condition removed due to parsing issue" + at);
        return false;
      }
      // The wall time is cut to microseconds to match Date. A date equal to now is still kept.
      if (*when < std::chrono::time_point_cast<std::chrono::microseconds>(clock.wallNow())) {
        logger.info("Date delay (value: " + value + ") condition removed due to expired date" + at);
        return false;
      }
      logger.info("Date delay (value: " + value + ") kept" + at);
      return true;
    }
    case DelayUntilNext::nativeVersion: {
      if (value.empty()) {
        logger.error("Native version delay (value: ) condition removed due to empty value" + at);
        return false;
      }
      auto wanted = SemanticVersion::parse(value);
      if (!wanted) {
        logger.error("Native version delay (value: " + value + ") condition removed due to parsing issue" + at +
                     ": \"" + value + "\" is not a semantic version");
        return false;
      }
      const SemanticVersion native = context_.read([](const UpdaterFields& f) { return f.currentVersionNative; });
      // The condition ends once the native version reaches the wanted one: for 2.0.0, native 1.9.0
      // keeps it and 2.0.0 removes it.
      if (!(native < *wanted)) {
        logger.info("Native version delay (value: " + value + ") condition removed due to above limit" + at);
        return false;
      }
      logger.info("Native version delay (value: " + value + ") kept" + at);
      return true;
    }
  }
  return true;
}

// The lock spans reading, judging and writing, so a list saved by another thread cannot be
// overwritten with the outcome of an older one.
void DelayUpdateUtils::checkCancelDelay(CancelDelaySource source) {
  const auto now = clock();
  std::lock_guard lock(mutex_);
  // Taken once, so the whole list is judged against the same time away.
  const std::int64_t backgroundFor = backgroundForLocked(*now);
  nlohmann::json kept = nlohmann::json::array();
  const auto conditions = readLocked(true);
  for (std::size_t i = 0; i < conditions.size(); ++i)
    if (keep(conditions[i], i, source, backgroundFor, *now)) kept.push_back(conditions[i].toJSON());
  // An empty result removes the key instead of storing "[]". This branch also runs when nothing
  // was stored to begin with.
  if (kept.empty()) cancelLocked("checkCancelDelay");
  else saveLocked(toJson(kept));
}

void DelayUpdateUtils::setMultiDelay(const CallPtr& call) {
  auto found = call->options().find("delayConditions");
  // Anything but a list holds no condition: storing it would answer as if a delay were set.
  if (found == call->options().end() || !found->is_array()) {
    context_.logger().error("setMultiDelay called without delayCondition");
    call->reject("setMultiDelay called without delayCondition");
    return;
  }
  // Works on a copy, so the options of the call stay as they were.
  nlohmann::json value = *found;
  // One element that is no object leaves the list unadjusted; it is stored as given, and
  // readLocked skips that element later. An empty list passes and is stored, which replaces
  // earlier conditions with none.
  const bool allObjects = std::all_of(value.begin(), value.end(), [](const nlohmann::json& e) {
                            return e.is_object();
                          });
  if (allObjects) {
    for (auto& element : value) {
      auto kind = element.find("kind");
      auto v = element.find("value");
      // longValueOf reads "" and "0" both as 0, so the verdict stays the same and only the stored
      // and logged text changes.
      if (kind != element.end() && *kind == "background" && v != element.end() && *v == "") *v = "0";
    }
  }
  saveDelayConditions(toJson(value));
  context_.resolveWhenWritten(call, nullptr, UpdaterContext::kSettingsNotWritten);
}

void DelayUpdateUtils::cancelDelay(const CallPtr& call) {
  cancelAllDelays("JS");
  context_.resolveWhenWritten(call, nullptr, UpdaterContext::kSettingsNotWritten);
}

}  // namespace updater::plugin
