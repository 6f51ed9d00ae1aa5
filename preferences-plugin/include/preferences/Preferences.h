// The page's text preferences of one group, kept in a user-defaults store. A stored key is the
// group's prefix followed by the key the page names.
//
// Prefixes are compared and dropped as bytes of UTF-8 text.
//
// Every change is handed to the store with the caller's `done`, told once the change is on the disk
// or why it could not be written (the store then takes the change back).
//
// Thread-safety: immutable; the store it writes to is thread-safe.
#pragma once

#include "preferences/PreferencesConfiguration.h"

#include <platform/UserDefaults.h>

#include <optional>
#include <string>
#include <vector>

namespace preferences {

class Preferences {
 public:
  // REQUIRES: `defaults` outlives this object.
  Preferences(PreferencesConfiguration configuration, platform::UserDefaults& defaults);

  const PreferencesConfiguration& configuration() const { return configuration_; }
  const std::string& keyPrefix() const { return prefix_; }

  // The stored keys of the group, prefix included, in the store's order.
  std::vector<std::string> rawKeys() const;
  // The stored text; nothing when there is none or the value cannot be read as text.
  std::optional<std::string> get(const std::string& key) const;
  using WriteDone = platform::UserDefaults::WriteDone;
  void set(const std::string& value, const std::string& key, WriteDone done) const;
  void remove(const std::string& key, WriteDone done) const;
  // Removes every key of rawKeys, in one write.
  void removeAll(WriteDone done) const;
  // rawKeys without the prefix: the keys as the page named them.
  std::vector<std::string> keys() const;

 private:
  std::string storedKey(const std::string& key) const { return prefix_ + key; }

  const PreferencesConfiguration configuration_;
  const std::string prefix_;
  platform::UserDefaults& defaults_;
};

// The keys of the store that begin with `prefix`, in the store's order.
std::vector<std::string> keysWithPrefix(const platform::UserDefaults& defaults, const std::string& prefix);

}  // namespace preferences
