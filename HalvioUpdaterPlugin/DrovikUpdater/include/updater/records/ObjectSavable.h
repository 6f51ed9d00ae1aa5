// Records kept in the user defaults as JSON data: the record's JSON text stored as data bytes under
// a key. Thread-safe as the user defaults are; a failed save leaves the old value in place.
#pragma once

#include "updater/records/ObjectSavableError.h"

#include <platform/UserDefaults.h>

#include <nlohmann/json.hpp>

#include <concepts>
#include <cstdint>
#include <string>
#include <vector>

namespace updater {

template <typename T>
concept JsonRecord = requires(const T& value, const nlohmann::ordered_json& json) {
  { value.encode() } -> std::convertible_to<nlohmann::ordered_json>;
  { T::decode(json) } -> std::same_as<T>;
};

class ObjectSavable {
 public:
  // Stores the record's JSON data under `key` (no synchronize). Throws unableToEncode (a text that
  // is not UTF-8, for one) and stores nothing then.
  template <JsonRecord T>
  static void saveObject(platform::UserDefaults& defaults, const T& value, const std::string& key) {
    defaults.set(key, encoded(value));
  }

  // The value saveObject stores. Throws unableToEncode.
  template <JsonRecord T>
  static nlohmann::json encoded(const T& value) {
    std::string text;
    try {
      text = nlohmann::ordered_json(value.encode()).dump();
    } catch (const std::exception&) {
      throw ObjectSavableError(ObjectSavableError::Kind::unableToEncode);
    }
    return nlohmann::json::binary(std::vector<std::uint8_t>(text.begin(), text.end()));
  }

  // Throws noValue when nothing (or no data) is stored under `key`, unableToDecode when the data is
  // not a valid record.
  template <JsonRecord T>
  static T loadObject(const platform::UserDefaults& defaults, const std::string& key) {
    auto data = defaults.data(key);
    if (!data) throw ObjectSavableError(ObjectSavableError::Kind::noValue);
    try {
      return T::decode(nlohmann::ordered_json::parse(data->begin(), data->end()));
    } catch (const std::exception&) {
      throw ObjectSavableError(ObjectSavableError::Kind::unableToDecode);
    }
  }
};

}  // namespace updater
