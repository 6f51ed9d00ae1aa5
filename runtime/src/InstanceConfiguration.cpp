/*
 * Loads the application's JSON configuration from disk and answers lookups on it. Loading runs
 * from the resource folder to the file to the parser, and ends in the constructor, which keeps the
 * parsed object in config_. A missing file is accepted, while an unreadable or malformed one
 * raises a StartupError. The readers work on config_ without changing it, and the PluginConfig
 * views they hand out receive the same warnings_ record that the unknown-key check uses.
 */
#include "runtime/InstanceConfiguration.h"

#include "KeyDistance.h"
#include "runtime/RuntimeLog.h"

#include <platform/JsonReader.h>
#include <platform/StartupError.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace runtime {

using nlohmann::json;
namespace jsonread = platform::jsonread;

InstanceConfiguration::InstanceConfiguration(json legacyConfig) {
  // Anything but an object is dropped, so config_ then keeps its initial value.
  if (legacyConfig.is_object()) config_ = std::move(legacyConfig);
}

InstanceConfiguration InstanceConfiguration::fromResourceFolder(const std::filesystem::path& resourceFolder) {
  return fromFile(resourceFolder / kFileName);
}

InstanceConfiguration InstanceConfiguration::fromFile(const std::filesystem::path& file) {
  std::error_code ec;
  // The error_code overload reports through the type instead of throwing. A type other than the
  // two tested below goes on to the open, which reports its own failure.
  auto type = std::filesystem::status(file, ec).type();
  if (type == std::filesystem::file_type::not_found) return InstanceConfiguration();
  // Tested before opening, because on some platforms a folder opens as a stream and fails only
  // when read.
  if (type == std::filesystem::file_type::directory) {
    throw platform::StartupError::inFile(file, "is a folder, not a file");
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw platform::StartupError::inFile(file, std::string("cannot be opened: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw platform::StartupError::inFile(file, "cannot be read");
  return parse(text.str(), file);
}

InstanceConfiguration InstanceConfiguration::parse(std::string_view text, const std::filesystem::path& source) {
  json parsed;
  try {
    parsed = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    throw platform::StartupError::fromParseError(source, text, e);
  }
  if (!parsed.is_object()) {
    // Valid JSON of the wrong kind has no parser position, so the first non-blank byte is used,
    // counted from 1: in "\n  [1]" it has index 3, and 4 is passed on.
    auto start = text.find_first_not_of(" \t\r\n");
    auto [line, column] =
        platform::StartupError::lineAndColumn(text, start == std::string_view::npos ? 1 : start + 1);
    throw platform::StartupError(source.string() + ":" + std::to_string(line) + ":" + std::to_string(column) +
                                 ": the top level is not a JSON object");
  }
  return InstanceConfiguration(std::move(parsed));
}

std::optional<std::string> InstanceConfiguration::serverURL() const {
  const auto* server = jsonread::member(config_, "server");
  return server ? jsonread::asString(jsonread::member(*server, "url")) : std::nullopt;
}

std::optional<std::string> InstanceConfiguration::appId() const {
  return jsonread::asString(jsonread::member(config_, "appId"));
}

json InstanceConfiguration::pluginConfigurations() const {
  const auto* plugins = jsonread::member(config_, "plugins");
  // A section of another type becomes an empty object, so callers can iterate over the result
  // unchecked.
  return plugins && plugins->is_object() ? *plugins : json::object();
}

PluginConfig InstanceConfiguration::pluginConfiguration(const std::string& pluginJsName) const {
  const auto* plugins = jsonread::member(config_, "plugins");
  const auto* section = plugins ? jsonread::member(*plugins, pluginJsName) : nullptr;
  return PluginConfig(section ? *section : json::object(), pluginJsName, warnings_);
}

PluginConfig InstanceConfiguration::topLevel() const { return PluginConfig(config_, "", warnings_); }

// The list is built on the first call and lives as long as the program, so the reference stays
// valid. A new top-level key must be added here, or warnAboutUnknownKeys reports it as ignored.
const std::vector<std::string>& InstanceConfiguration::topLevelKeys() {
  // "appId" and "appName" are read by the shell and the update plugin, "server" and "plugins" here.
  static const std::vector<std::string> keys{"appId", "appName", "server", "plugins"};
  return keys;
}

void InstanceConfiguration::warnAboutUnknownKeys(const std::map<std::string, std::vector<std::string>>& pluginKeys) const {
  auto warnAbout = [&](const json& object, const std::string& prefix, const std::vector<std::string>& known,
                       const std::string& what) {
    // items() on an array would yield its indices as keys, and each would be reported as unknown.
    if (!object.is_object()) return;
    for (const auto& [key, ignored] : object.items()) {
      if (std::find(known.begin(), known.end(), key) != known.end()) continue;
      const std::string where = prefix + key;
      // The full path is the identity, so the same stray key under two plugins is reported for
      // both.
      if (!warnings_->first("unknown:" + where)) continue;
      // For "sever", the known "server" is one edit away and two are allowed, so it is suggested.
      const auto meant = closestKey(key, known);
      logWarning(std::string(kFileName) + ": " + json(where).dump() + " is not " + what + ", so it is ignored" +
                 (meant ? "; did you mean " + json(*meant).dump() + "?" : ""));
    }
  };
  warnAbout(config_, "", topLevelKeys(), "a key the application reads");
  const auto* plugins = jsonread::member(config_, "plugins");
  if (!plugins) return;
  std::vector<std::string> names;
  for (const auto& [name, keys] : pluginKeys) names.push_back(name);
  // The keys inside an unknown plugin's section are not reported, since the loop below visits only
  // the names in pluginKeys.
  warnAbout(*plugins, "plugins.", names, "a plugin of this application");
  for (const auto& [name, keys] : pluginKeys) {
    const auto* section = plugins->is_object() ? jsonread::member(*plugins, name) : nullptr;
    if (section) warnAbout(*section, "plugins." + name + ".", keys, "a key the " + name + " plugin reads");
  }
}

json InstanceConfiguration::value(const std::string& keyPath) const {
  const auto* found = jsonread::atKeyPath(config_, keyPath);
  // A path that is not found and a stored null both come back as null, so callers cannot tell them
  // apart.
  return found ? *found : json();
}

}  // namespace runtime
