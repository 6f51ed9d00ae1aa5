// The page's preferences ("Preferences"): text values in the user defaults under a group prefix
// ("HalvioStorage." until the page configures another group), and the one-time migration of the
// values an older version kept under "_hlv_".
//
// A method that changes values answers once the store's write holding its changes has reached the
// disk; when that write fails it rejects with kWriteFailed and the system's reason, and the store
// has taken the changes back. Such answers come from the store's writer thread. A store file that
// could not be read was set aside by the store, which then starts empty; the plugin answers as usual.
#pragma once

#include "preferences/Preferences.h"

#include <runtime/Plugin.h>

#include <platform/UserDefaults.h>

#include <memory>
#include <mutex>

namespace preferences {

class PreferencesPlugin : public runtime::Plugin {
 public:
  static constexpr const char* kLegacyPrefix = "_hlv_";
  // The group name that selects the legacy native storage.
  static constexpr const char* kNativeStorageGroup = "NativeStorage";
  // Begins the rejection of a change that could not be stored; the system's reason follows.
  static constexpr const char* kWriteFailed = "Could not write the preferences to disk: ";

  // Over the standard user defaults. REQUIRES: platform::Container::configure() has succeeded.
  PreferencesPlugin();
  // REQUIRES: `defaults` outlives the plugin.
  explicit PreferencesPlugin(platform::UserDefaults& defaults);

 protected:
  MethodTable methodTable() const override;

 private:
  void configure(const CallPtr& call);
  void get(const CallPtr& call);
  void set(const CallPtr& call);
  void remove(const CallPtr& call);
  void keys(const CallPtr& call);
  void clear(const CallPtr& call);
  void migrate(const CallPtr& call);
  void removeOld(const CallPtr& call);

  std::shared_ptr<const Preferences> preferences() const;
  // The call's "key", or nothing after rejecting the call.
  static std::optional<std::string> requiredKey(const CallPtr& call);

  platform::UserDefaults& defaults_;
  mutable std::mutex mutex_;
  std::shared_ptr<const Preferences> preferences_;
};

}  // namespace preferences
