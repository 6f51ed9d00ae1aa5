/*
 * Answers the page's calls on top of an immutable Preferences object that stands for the current
 * group. configure replaces that object, and the other group methods take a shared pointer to it
 * first, so a call keeps working on the group it started with. Reads are answered at once, while
 * changes are answered from the callback the store calls after its write.
 */
#include "preferences/PreferencesPlugin.h"

#include <runtime/PluginRegistry.h>

#include <nlohmann/json.hpp>

namespace preferences {
namespace {

using nlohmann::json;

// The store is looked up when the factory runs and not at load time, when the container is not yet
// configured.
const runtime::PluginRegistration registration("Preferences", [] { return std::make_shared<PreferencesPlugin>(); });

// A missing text becomes JSON null, which the page can tell from an empty text.
json nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// Answers `call` once its changes are on the disk: with `data`, or the write's failure.
platform::UserDefaults::WriteDone answerWhenWritten(const runtime::Plugin::CallPtr& call, json data = nullptr) {
  // The callback owns its copies of the call and the data because it runs after the method has
  // returned.
  return [call, data = std::move(data)](const std::optional<std::string>& failure) {
    if (failure) call->reject(PreferencesPlugin::kWriteFailed + *failure);
    else if (data.is_null()) call->resolve();
    else call->resolve(data);
  };
}

}  // namespace

PreferencesPlugin::PreferencesPlugin() : PreferencesPlugin(platform::UserDefaults::standard()) {}

PreferencesPlugin::PreferencesPlugin(platform::UserDefaults& defaults)
    : Plugin("PreferencesPlugin", "Preferences"),
      defaults_(defaults),
      preferences_(std::make_shared<const Preferences>(PreferencesConfiguration{}, defaults)) {}

runtime::Plugin::MethodTable PreferencesPlugin::methodTable() const {
  return {
      method("configure", &PreferencesPlugin::configure), method("get", &PreferencesPlugin::get),
      method("set", &PreferencesPlugin::set),             method("remove", &PreferencesPlugin::remove),
      method("keys", &PreferencesPlugin::keys),           method("clear", &PreferencesPlugin::clear),
      method("migrate", &PreferencesPlugin::migrate),     method("removeOld", &PreferencesPlugin::removeOld),
  };
}

std::shared_ptr<const Preferences> PreferencesPlugin::preferences() const {
  // The lock covers only the copy of the pointer; the copy keeps the object alive if configure
  // replaces it meanwhile.
  std::lock_guard lock(mutex_);
  return preferences_;
}

std::optional<std::string> PreferencesPlugin::requiredKey(const CallPtr& call) {
  auto key = call->getString("key");
  if (!key) call->reject("Must provide a key");
  return key;
}

void PreferencesPlugin::configure(const CallPtr& call) {
  // Starts with the default group, which stays when "group" is absent or not text.
  PreferencesConfiguration configuration;
  if (auto group = call->getString("group"))
    configuration.group = *group == kNativeStorageGroup ? PreferencesConfiguration::Group::legacyNativeStorage()
                                                        : PreferencesConfiguration::Group::named(*group);
  auto replacement = std::make_shared<const Preferences>(std::move(configuration), defaults_);
  {
    std::lock_guard lock(mutex_);
    preferences_ = std::move(replacement);
  }
  call->resolve();
}

void PreferencesPlugin::get(const CallPtr& call) {
  auto key = requiredKey(call);
  if (!key) return;
  call->resolve({{"value", nullable(preferences()->get(*key))}});
}

void PreferencesPlugin::set(const CallPtr& call) {
  auto key = requiredKey(call);
  if (!key) return;
  // A value that is absent or not text is stored as the empty text, not rejected.
  preferences()->set(call->getString("value", ""), *key, answerWhenWritten(call));
}

void PreferencesPlugin::remove(const CallPtr& call) {
  auto key = requiredKey(call);
  if (!key) return;
  preferences()->remove(*key, answerWhenWritten(call));
}

void PreferencesPlugin::keys(const CallPtr& call) { call->resolve({{"keys", preferences()->keys()}}); }

void PreferencesPlugin::clear(const CallPtr& call) {
  preferences()->removeAll(answerWhenWritten(call));
}

void PreferencesPlugin::migrate(const CallPtr& call) {
  // One snapshot for the whole migration, so the check for existing keys and the prefix of the
  // copies belong to the same group.
  const auto current = preferences();
  const std::string prefix = kLegacyPrefix;
  json migrated = json::array(), existing = json::array();
  std::vector<platform::UserDefaults::Change> copies;
  for (const auto& legacyKey : keysWithPrefix(defaults_, prefix)) {
    const std::string key = legacyKey.substr(prefix.size());
    // With "_hlv_b" and "HalvioStorage.b" both stored, "b" is reported as existing and keeps its
    // current value.
    if (current->get(key)) {
      existing.push_back(key);
      continue;
    }
    copies.push_back({current->keyPrefix() + key, defaults_.string(legacyKey).value_or("")});
    migrated.push_back(key);
  }
  // All copies go into one write, so the two lists are sent only if every copy was stored. With
  // nothing to copy the call is still answered.
  defaults_.apply(std::move(copies), answerWhenWritten(call, {{"migrated", migrated}, {"existing", existing}}));
}

void PreferencesPlugin::removeOld(const CallPtr& call) {
  std::vector<platform::UserDefaults::Change> removals;
  // Works on the whole store, whatever group is configured.
  for (auto& legacyKey : keysWithPrefix(defaults_, kLegacyPrefix)) removals.push_back({std::move(legacyKey), nullptr});
  defaults_.apply(std::move(removals), answerWhenWritten(call));
}

}  // namespace preferences
