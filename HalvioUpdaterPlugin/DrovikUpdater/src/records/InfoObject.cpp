/*
 * Moves the fields of an InfoObject to and from JSON. Both directions go through forEachField,
 * which hands over a key with its field, so they share one list of keys.
 */
#include "updater/records/InfoObject.h"

#include <platform/JsonReader.h>

#include <type_traits>

namespace updater {

nlohmann::ordered_json infoObjectToDictionary(const InfoObject& info) {
  nlohmann::ordered_json dictionary = nlohmann::ordered_json::object();
  InfoObject::forEachField(info, [&](const char* key, const auto& field) {
    // An empty optional leaves its key out instead of writing null.
    if (field) dictionary[key] = *field;
  });
  return dictionary;
}

// Fills the object in place, which lets StatsEvent::decode reuse it for the fields it has in
// common.
void InfoObject::decodeFields(const nlohmann::json& json) {
  platform::jsonread::requireObject(json);
  forEachField(*this, [&](const char* key, auto& field) {
    // The field type picks the reader at compile time. decltype gives a reference here, so without
    // decay_t the comparison would not match for bool fields.
    if constexpr (std::is_same_v<std::decay_t<decltype(field)>, std::optional<bool>>) {
      field = platform::jsonread::optionalBool(json, key);
    } else {
      field = platform::jsonread::optionalString(json, key);
    }
  });
}

InfoObject InfoObject::decode(const nlohmann::json& json) {
  InfoObject info;
  info.decodeFields(json);
  return info;
}

bool isProductionBuild() { return true; }

std::optional<std::string> detectInstallSource() { return std::nullopt; }

}  // namespace updater
