// The device record every request to the update service carries. Field names are the wire keys,
// except `installSource`, which travels as "install_source". Absent fields are left out of the JSON.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace updater {

struct InfoObject {
  std::optional<std::string> platform;
  std::optional<std::string> device_id;
  std::optional<std::string> app_id;
  std::optional<std::string> custom_id;
  std::optional<std::string> version_build;
  std::optional<std::string> version_code;
  std::optional<std::string> version_os;
  std::optional<std::string> version_name;
  std::optional<std::string> old_version_name;
  std::optional<std::string> plugin_version;
  std::optional<bool> is_emulator;
  std::optional<bool> is_prod;
  std::optional<std::string> installSource;
  std::optional<std::string> action;
  std::optional<std::string> channel;
  std::optional<std::string> defaultChannel;
  std::optional<std::string> key_id;

  bool operator==(const InfoObject&) const = default;

  // Calls f(key, field) for the 17 fields in declaration order.
  template <typename Self, typename F>
  static void forEachField(Self& self, F&& f) {
    f("platform", self.platform);
    f("device_id", self.device_id);
    f("app_id", self.app_id);
    f("custom_id", self.custom_id);
    f("version_build", self.version_build);
    f("version_code", self.version_code);
    f("version_os", self.version_os);
    f("version_name", self.version_name);
    f("old_version_name", self.old_version_name);
    f("plugin_version", self.plugin_version);
    f("is_emulator", self.is_emulator);
    f("is_prod", self.is_prod);
    f("install_source", self.installSource);
    f("action", self.action);
    f("channel", self.channel);
    f("defaultChannel", self.defaultChannel);
    f("key_id", self.key_id);
  }

  // Reads the fields of a JSON object; throws DecodingError on a wrong type or a non-object.
  static InfoObject decode(const nlohmann::json& json);
  // Fills this record's fields from `json` (an object); throws DecodingError.
  void decodeFields(const nlohmann::json& json);
};

// One entry per present field, under its wire key, in field order.
nlohmann::ordered_json infoObjectToDictionary(const InfoObject& info);

// A desktop build has neither a store receipt nor a provisioning profile: it counts as a
// production build and names no install source.
bool isProductionBuild();
std::optional<std::string> detectInstallSource();

}  // namespace updater
