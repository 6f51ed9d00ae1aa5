#include "runtime/PluginConfig.h"

#include <platform/JsonReader.h>

namespace runtime {

using nlohmann::json;
namespace jsonread = platform::jsonread;

PluginConfig::PluginConfig(json section) {
  if (section.is_object()) section_ = std::move(section);
}

std::optional<std::string> PluginConfig::getString(const std::string& key,
                                                   std::optional<std::string> defaultValue) const {
  if (auto value = jsonread::asString(jsonread::atKeyPath(section_, key))) return value;
  return defaultValue;
}

bool PluginConfig::getBoolean(const std::string& key, bool defaultValue) const {
  return jsonread::asBool(jsonread::atKeyPath(section_, key)).value_or(defaultValue);
}

std::int64_t PluginConfig::getInt(const std::string& key, std::int64_t defaultValue) const {
  return jsonread::asInt(jsonread::atKeyPath(section_, key)).value_or(defaultValue);
}

double PluginConfig::getDouble(const std::string& key, double defaultValue) const {
  return jsonread::asDouble(jsonread::atKeyPath(section_, key)).value_or(defaultValue);
}

std::optional<json> PluginConfig::getObject(const std::string& key) const {
  return jsonread::asObject(jsonread::atKeyPath(section_, key));
}

std::optional<json> PluginConfig::getArray(const std::string& key) const {
  return jsonread::asArray(jsonread::atKeyPath(section_, key));
}

json PluginConfig::value(const std::string& keyPath) const {
  const auto* found = jsonread::atKeyPath(section_, keyPath);
  return found ? *found : json();
}

}  // namespace runtime
