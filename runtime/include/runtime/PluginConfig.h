// A plugin's section of the application's configuration file, read through typed getters.
//
// Keys may be dotted key paths ("Logger.level"): a key that exists literally in the section wins,
// otherwise each dot descends one object level. A value of another JSON type gives the default, with
// the number rules of PluginCall (getInt truncates fractional numbers toward zero). Immutable, so
// safe to share between threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace runtime {

class PluginConfig {
 public:
  PluginConfig() = default;
  // A section that is not an object reads as empty.
  explicit PluginConfig(nlohmann::json section);

  std::optional<std::string> getString(const std::string& key,
                                       std::optional<std::string> defaultValue = std::nullopt) const;
  bool getBoolean(const std::string& key, bool defaultValue) const;
  std::int64_t getInt(const std::string& key, std::int64_t defaultValue) const;
  double getDouble(const std::string& key, double defaultValue) const;
  std::optional<nlohmann::json> getObject(const std::string& key) const;
  std::optional<nlohmann::json> getArray(const std::string& key) const;

  // The value at the key path, or null when absent.
  nlohmann::json value(const std::string& keyPath) const;
  // The whole section (an empty object when there is none).
  const nlohmann::json& section() const { return section_; }
  bool isEmpty() const { return section_.empty(); }

 private:
  nlohmann::json section_ = nlohmann::json::object();
};

}  // namespace runtime
