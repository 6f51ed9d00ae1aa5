// The page's secret store ("SecureStorage"): text values in the application's keychain, one item
// per key, in a service of the page's own (never the update engine's device id). Keys arrive whole under "prefixedKey"; listing and clearing go by key prefix.
//
// Each call may say "sync" (whether the item is synchronizable) for itself; "setSynchronizeKeychain"
// sets the flag for later calls that do not. A call's own flag never reaches another call: the
// plugin runs one call at a time, from reading the flag to restoring it.
//
// Failures reject with a message and a code: "missingKey", "invalidData", "osError" (with the
// keychain's status in the message) or "unknownError". A keychain that is absent or locked is an
// "osError" on every method that touches it; only a key that is not there reads as null.
#pragma once

#include "securestorage/KeychainWrapper.h"

#include <runtime/Plugin.h>

#include <platform/Keychain.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace securestorage {

class SecureStorage : public runtime::Plugin {
 public:
  static constexpr const char* kKeyOption = "prefixedKey";
  static constexpr const char* kDataOption = "data";
  static constexpr const char* kSyncOption = "sync";
  static constexpr const char* kAccessOption = "access";

  // Over the shared container's keychain. REQUIRES: platform::Container::configure() has succeeded.
  SecureStorage();
  // REQUIRES: `keychain` outlives the plugin.
  explicit SecureStorage(platform::Keychain& keychain);

 protected:
  MethodTable methodTable() const override;

 private:
  void setSynchronizeKeychain(const CallPtr& call);
  void internalSetItem(const CallPtr& call);
  void internalGetItem(const CallPtr& call);
  void internalRemoveItem(const CallPtr& call);
  void clearItemsWithPrefix(const CallPtr& call);
  void getPrefixedKeys(const CallPtr& call);

  // Throw KeychainError for a missing or empty key, missing data.
  static std::string getKeyParam(const CallPtr& call);
  static std::string getDataParam(const CallPtr& call);
  // 0 to 4; anything else is none.
  static std::optional<KeychainWrapper::Accessibility> getAccessParam(const CallPtr& call);

  void removeItem(const CallPtr& call, const std::string& key);
  void removeItemsWithPrefix(const CallPtr& call, const std::string& prefix);
  // The keys of the application, or a thrown osError when the keychain cannot list them.
  std::vector<std::string> keysWithPrefix(const std::string& prefix) const;

  // Runs `body` alone, rejecting the call with its KeychainError, or unknownError for anything else.
  void serialised(const CallPtr& call, const std::function<void()>& body);
  // Runs `body` with the flag set to the call's "sync" (or left), restoring it on every path.
  void withCallSync(const CallPtr& call, const std::function<void()>& body);

  KeychainWrapper keychain_;
  std::mutex callMutex_;
};

}  // namespace securestorage
