#include "runtime/PluginConfig.h"

#include "JsonValues.h"

namespace runtime {

using nlohmann::json;

PluginConfig::PluginConfig(json section) {
  if (section.is_object()) section_ = std::move(section);
}

std::optional<std::string> PluginConfig::getString(const std::string& key,
                                                   std::optional<std::string> defaultValue) const {
  if (auto value = detail::asString(detail::atKeyPath(section_, key))) return value;
  return defaultValue;
}

bool PluginConfig::getBoolean(const std::string& key, bool defaultValue) const {
  return detail::asBool(detail::atKeyPath(section_, key)).value_or(defaultValue);
}

std::int64_t PluginConfig::getInt(const std::string& key, std::int64_t defaultValue) const {
  return detail::asInt(detail::atKeyPath(section_, key)).value_or(defaultValue);
}

double PluginConfig::getDouble(const std::string& key, double defaultValue) const {
  return detail::asDouble(detail::atKeyPath(section_, key)).value_or(defaultValue);
}

std::optional<json> PluginConfig::getObject(const std::string& key) const {
  return detail::asObject(detail::atKeyPath(section_, key));
}

std::optional<json> PluginConfig::getArray(const std::string& key) const {
  return detail::asArray(detail::atKeyPath(section_, key));
}

json PluginConfig::value(const std::string& keyPath) const {
  const auto* found = detail::atKeyPath(section_, keyPath);
  return found ? *found : json();
}

}  // namespace runtime
