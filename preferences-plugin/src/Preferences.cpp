#include "preferences/Preferences.h"

namespace preferences {

std::vector<std::string> keysWithPrefix(const platform::UserDefaults& defaults, const std::string& prefix) {
  std::vector<std::string> keys;
  const auto all = defaults.dictionaryRepresentation();
  for (const auto& [key, value] : all.items())
    if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
  return keys;
}

Preferences::Preferences(PreferencesConfiguration configuration, platform::UserDefaults& defaults)
    : configuration_(std::move(configuration)), prefix_(configuration_.group.keyPrefix()), defaults_(defaults) {}

std::vector<std::string> Preferences::rawKeys() const { return keysWithPrefix(defaults_, prefix_); }

std::optional<std::string> Preferences::get(const std::string& key) const { return defaults_.string(storedKey(key)); }

void Preferences::set(const std::string& value, const std::string& key) const { defaults_.set(storedKey(key), value); }

void Preferences::remove(const std::string& key) const { defaults_.removeObject(storedKey(key)); }

void Preferences::removeAll() const {
  for (const auto& key : rawKeys()) defaults_.removeObject(key);
}

std::vector<std::string> Preferences::keys() const {
  std::vector<std::string> keys;
  for (auto& key : rawKeys()) keys.push_back(key.substr(prefix_.size()));
  return keys;
}

}  // namespace preferences
