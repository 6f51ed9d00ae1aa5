/*
 * Keeps the conditions that hold back an update as one JSON array in the stored defaults, and
 * removes those that have been met. setMultiDelay replaces the whole array, conditions reads it
 * back, and checkCancelDelay rewrites it with what is still open. An absent key and an empty list
 * both read as no delay.
 */
#include "updater/plugin/DelayUpdateUtils.h"

#include <glib.h>

#include <chrono>

namespace updater::plugin {

namespace {

bool isCondition(const nlohmann::json& c) {
  static const char* kinds[] = {"background", "kill", "nativeVersion", "date"};
  if (!c.is_object() || !c.contains("kind") || !c["kind"].is_string()) return false;
  for (const char* kind : kinds)
    if (c["kind"] == kind) return true;
  return false;
}

}  // namespace

// All or nothing: one element of an unknown kind returns false before the write, so the earlier
// list stays in force.
bool DelayUpdateUtils::setMultiDelay(const nlohmann::json& conditions) {
  if (!conditions.is_array()) return false;
  for (const auto& c : conditions)
    if (!isCondition(c)) return false;
  defaults_.set(delayConditionPreferences, conditions.dump());
  return defaults_.synchronize();
}

void DelayUpdateUtils::cancelDelay() {
  defaults_.removeObject(delayConditionPreferences);
  defaults_.synchronize();
}

nlohmann::json DelayUpdateUtils::conditions() const {
  auto text = defaults_.string(delayConditionPreferences);
  if (!text) return nlohmann::json::array();
  // With exceptions switched off, bad JSON gives a discarded value, which is not an array and so
  // reads as no conditions.
  auto value = nlohmann::json::parse(*text, nullptr, false);
  return value.is_array() ? value : nlohmann::json::array();
}

void DelayUpdateUtils::checkCancelDelay(Source source) {
  nlohmann::json kept = nlohmann::json::array();
  for (const auto& c : conditions()) {
    if (!isCondition(c)) {
      logger_.info("Delay condition cannot be read, removed");
      continue;
    }
    const std::string kind = c["kind"];
    const std::string value = c.contains("value") && c["value"].is_string() ? c["value"].get<std::string>() : "";
    bool satisfied = false;
    if (kind == "kill") {
      satisfied = source == Source::killed;
    } else if (kind == "nativeVersion") {
      auto wanted = SemanticVersion::parse(value);
      // A version that does not parse counts as met, so it cannot block updates for good. With
      // native 2.0.0, a wanted 1.9.0 is met and 2.1.0 is kept.
      satisfied = !wanted || !(currentVersionNative_ < *wanted);
    } else if (kind == "date") {
      GDateTime* when = g_date_time_new_from_iso8601(value.c_str(), nullptr);
      // GLib gives whole seconds, so 10 becomes 10000 to match the clock's milliseconds. A date
      // that does not parse counts as met.
      satisfied = !when || g_date_time_to_unix(when) * 1000 <=
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count();
      if (when) g_date_time_unref(when);
    }
    if (satisfied) logger_.info("Delay condition " + kind + " satisfied, removed");
    else kept.push_back(c);
  }
  if (kept.empty()) defaults_.removeObject(delayConditionPreferences);
  else defaults_.set(delayConditionPreferences, kept.dump());
  defaults_.synchronize();
}

}  // namespace updater::plugin
