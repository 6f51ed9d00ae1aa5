/*
 * Reads typed settings from one JSON section by key path, falling back to a default when a value
 * is absent or does not fit. Each typed getter looks the value up, tries to convert it and,
 * failing that, calls warnIfWrong before it returns the default, so a wrong setting shows in the
 * log and the caller carries on. The keys already warned about sit in a Warnings object that can
 * be shared and has its own mutex.
 */
#include "runtime/PluginConfig.h"

#include "runtime/InstanceConfiguration.h"
#include "runtime/RuntimeLog.h"

#include <platform/JsonReader.h>

namespace runtime {

using nlohmann::json;
namespace jsonread = platform::jsonread;

namespace {

// These phrases must match the expected texts the getters pass, because warnIfWrong compares the
// two.
std::string kindOf(const json& value) {
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "true or false";
  if (value.is_number()) return "a number";
  if (value.is_object()) return "an object";
  if (value.is_array()) return "an array";
  return "null";
}

std::string textOf(const std::optional<std::string>& value) {
  return value ? json(*value).dump() : std::string("none");
}

}  // namespace

// True just once per key: insert reports whether the key was new, so test and record are one step
// under the lock.
bool PluginConfig::Warnings::first(const std::string& key) {
  std::lock_guard lock(mutex_);
  return warned_.insert(key).second;
}

PluginConfig::PluginConfig(json section) {
  if (section.is_object()) section_ = std::move(section);
}

// Only this constructor sets the warnings, so a section built by the other one falls back to
// defaults silently.
PluginConfig::PluginConfig(json section, std::string name, std::shared_ptr<Warnings> warnings)
    : PluginConfig(std::move(section)) {
  name_ = std::move(name);
  warnings_ = std::move(warnings);
}

void PluginConfig::warnIfWrong(const std::string& key, const json* found, const char* expected,
                               const std::string& defaultText) const {
  // Null stands for no value.
  if (!warnings_ || !found || found->is_null()) return;
  // With name "Echo" and key "a.b" this gives "plugins.Echo.a.b".
  const std::string where = name_.empty() ? key : "plugins." + name_ + "." + key;
  if (!warnings_->first(where)) return;
  const std::string kind = kindOf(*found);
  logWarning(std::string(InstanceConfiguration::kFileName) + ": \"" + where + "\" is " +
             (kind == expected ? std::string(kind) + " out of range" : kind + ", not " + expected) +
             "; using the default, " + defaultText);
}

std::optional<std::string> PluginConfig::getString(const std::string& key,
                                                   std::optional<std::string> defaultValue) const {
  const json* found = jsonread::atKeyPath(section_, key);
  if (auto value = jsonread::asString(found)) return value;
  warnIfWrong(key, found, "a text", textOf(defaultValue));
  return defaultValue;
}

bool PluginConfig::getBoolean(const std::string& key, bool defaultValue) const {
  const json* found = jsonread::atKeyPath(section_, key);
  if (auto value = jsonread::asBool(found)) return *value;
  warnIfWrong(key, found, "true or false", defaultValue ? "true" : "false");
  return defaultValue;
}

std::int64_t PluginConfig::getInt(const std::string& key, std::int64_t defaultValue) const {
  const json* found = jsonread::atKeyPath(section_, key);
  if (auto value = jsonread::asInt(found)) return *value;
  warnIfWrong(key, found, "a number", std::to_string(defaultValue));
  return defaultValue;
}

double PluginConfig::getDouble(const std::string& key, double defaultValue) const {
  const json* found = jsonread::atKeyPath(section_, key);
  if (auto value = jsonread::asDouble(found)) return *value;
  // dump() writes 0.1 as 0.1, where std::to_string would give 0.100000.
  warnIfWrong(key, found, "a number", json(defaultValue).dump());
  return defaultValue;
}

std::optional<json> PluginConfig::getObject(const std::string& key) const {
  const json* found = jsonread::atKeyPath(section_, key);
  if (auto value = jsonread::asObject(found)) return value;
  warnIfWrong(key, found, "an object", "none");
  return std::nullopt;
}

std::optional<json> PluginConfig::getArray(const std::string& key) const {
  const json* found = jsonread::atKeyPath(section_, key);
  if (auto value = jsonread::asArray(found)) return value;
  warnIfWrong(key, found, "an array", "none");
  return std::nullopt;
}

// A missing path and a stored null both come back as null, and neither is warned about.
json PluginConfig::value(const std::string& keyPath) const {
  const auto* found = jsonread::atKeyPath(section_, keyPath);
  return found ? *found : json();
}

}  // namespace runtime
