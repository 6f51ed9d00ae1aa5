// A plugin's section of the application's configuration file, read through typed getters.
//
// Keys may be dotted key paths ("Logger.level"): a key that exists literally in the section wins,
// otherwise each dot descends one object level. A value of another JSON type gives the default, with
// the number rules of PluginCall (getInt truncates fractional numbers toward zero). A section read
// from the application's configuration says so in one warning line per key, naming the key and the
// default used; every section of one configuration shares that record, however often it is read.
// Immutable but for that record, which has its own lock, so safe to share between threads.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace runtime {

class PluginConfig {
 public:
  // The keys already warned about, for every section of one configuration.
  class Warnings {
   public:
    // True the first time for a key.
    bool first(const std::string& key);

   private:
    std::mutex mutex_;
    std::set<std::string> warned_;
  };

  PluginConfig() = default;
  // A section that is not an object reads as empty; it warns about nothing.
  explicit PluginConfig(nlohmann::json section);
  // The section `name` ("HalvioUpdater") of the application's configuration, or with an empty name
  // its top level: a value of the wrong type is warned about once in `warnings`.
  PluginConfig(nlohmann::json section, std::string name, std::shared_ptr<Warnings> warnings);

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
  // The value at the key path when it is there but of the wrong type: warns once and gives null.
  void warnIfWrong(const std::string& key, const nlohmann::json* found, const char* expected,
                   const std::string& defaultText) const;

  nlohmann::json section_ = nlohmann::json::object();
  std::string name_;
  std::shared_ptr<Warnings> warnings_;
};

}  // namespace runtime
