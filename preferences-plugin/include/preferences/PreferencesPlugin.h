// The page's preferences ("Preferences"): text values in the user defaults under a group prefix
// ("HalvioStorage." until the page configures another group), and the one-time migration of the
// values an older version kept under "_hlv_".
//
// Nothing is written to disk here: the store writes itself out (at the latest when the application
// terminates). A store file that could not be read was set aside by the store, which then starts
// empty; the plugin answers as usual.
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
