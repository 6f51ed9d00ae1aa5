/*
 * Maps the page's keys to stored keys by adding the group prefix and passes the work on to the
 * store. Reads go straight through, while changes become a list of key and value pairs handed over
 * in one apply call, where null removes the key.
 */
#include "preferences/Preferences.h"

namespace preferences {

std::vector<std::string> keysWithPrefix(const platform::UserDefaults& defaults, const std::string& prefix) {
  std::vector<std::string> keys;
  // Kept in a local because items() only refers to the object it loops over.
  const auto all = defaults.dictionaryRepresentation();
  // An empty prefix matches every key.
  for (const auto& [key, value] : all.items())
    if (key.compare(0, prefix.size(), prefix) == 0) keys.push_back(key);
  return keys;
}

// The prefix is taken from the member, which is initialized first; the parameter has been moved
// from by then.
Preferences::Preferences(PreferencesConfiguration configuration, platform::UserDefaults& defaults)
    : configuration_(std::move(configuration)), prefix_(configuration_.group.keyPrefix()), defaults_(defaults) {}

std::vector<std::string> Preferences::rawKeys() const { return keysWithPrefix(defaults_, prefix_); }

std::optional<std::string> Preferences::get(const std::string& key) const { return defaults_.string(storedKey(key)); }

void Preferences::set(const std::string& value, const std::string& key, WriteDone done) const {
  defaults_.apply({{storedKey(key), value}}, std::move(done));
}

void Preferences::remove(const std::string& key, WriteDone done) const {
  defaults_.apply({{storedKey(key), nullptr}}, std::move(done));
}

void Preferences::removeAll(WriteDone done) const {
  std::vector<platform::UserDefaults::Change> removals;
  for (auto& key : rawKeys()) removals.push_back({std::move(key), nullptr});
  defaults_.apply(std::move(removals), std::move(done));
}

std::vector<std::string> Preferences::keys() const {
  std::vector<std::string> keys;
  for (auto& key : rawKeys()) keys.push_back(key.substr(prefix_.size()));
  return keys;
}

}  // namespace preferences
