// The application's configuration, read once from "halvio.config.json" in the resource folder.
//
// Shape: {"appId": text, "server": {"url": text}, "plugins": {<jsName>: {...}}, ...}. Immutable once
// made, so safe to share between threads.
#pragma once

#include "runtime/PluginConfig.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class InstanceConfiguration {
 public:
  static constexpr const char* kFileName = "halvio.config.json";

  // An empty configuration.
  InstanceConfiguration() = default;
  // From an already parsed object; anything else reads as empty.
  explicit InstanceConfiguration(nlohmann::json legacyConfig);

  // Reads <resourceFolder>/halvio.config.json. A missing file gives an empty configuration. A file
  // that cannot be read, is not JSON, or whose top level is not an object throws
  // platform::StartupError with one line naming the file first, for text that does not parse
  // "<path>:<line>:<column>: parse error: <reason>" (column in bytes).
  static InstanceConfiguration fromResourceFolder(const std::filesystem::path& resourceFolder);
  static InstanceConfiguration fromFile(const std::filesystem::path& file);
  // Parses text; `source` names it in the error line.
  static InstanceConfiguration parse(std::string_view text, const std::filesystem::path& source);

  // "server" → "url", when it is a text.
  std::optional<std::string> serverURL() const;
  // "appId", when it is a text.
  std::optional<std::string> appId() const;
  // The whole configuration object.
  const nlohmann::json& legacyConfig() const { return config_; }
  // The "plugins" object (empty when absent).
  nlohmann::json pluginConfigurations() const;
  // The section of one plugin, by its JavaScript name; it warns once per key about a value of the
  // wrong type.
  PluginConfig pluginConfiguration(const std::string& pluginJsName) const;
  // The top level read the same way ("appId", "appName"), with the same warnings.
  PluginConfig topLevel() const;
  // The value at a dotted key path from the top ("plugins.HalvioUpdater.appId"), or null.
  nlohmann::json value(const std::string& keyPath) const;

  // The keys of the top level that the application reads.
  static const std::vector<std::string>& topLevelKeys();
  // Warns once per key, in the record the sections share, about every key that nothing reads: at
  // the top level, among the "plugins" (a name no plugin has) and in each plugin's section.
  // `pluginKeys` holds, by JavaScript name, each plugin's keys. The line names the key and, when
  // one is close to it (a slip of a letter or of case), the known key that was meant.
  void warnAboutUnknownKeys(const std::map<std::string, std::vector<std::string>>& pluginKeys) const;

 private:
  nlohmann::json config_ = nlohmann::json::object();
  // Shared by the copies of this configuration and the sections read from it.
  std::shared_ptr<PluginConfig::Warnings> warnings_ = std::make_shared<PluginConfig::Warnings>();
};

}  // namespace runtime
