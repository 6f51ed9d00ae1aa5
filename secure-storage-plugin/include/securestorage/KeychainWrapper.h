// Text values by key in the application's keychain, one generic-password item per key: the account
// is the key, the service is the page's own (kService), the data is the text's UTF-8 bytes (any
// length, empty allowed). Every lookup, listing and removal stays in that service, so the items other
// parts of the application keep (the update engine's device id) are out of the page's reach.
//
// Items an earlier version stored without a service were the page's: the first operation takes
// them over into kService, once per wrapper.
//
// The synchronizable flag: while on, lookups also match synchronizable items and stores mark the
// item synchronizable; while off, lookups match only items that are not synchronizable. A
// synchronizable and a local item of one key are distinct items.
//
// Thread-safety: store, read and remove run one at a time under the wrapper's lock; the flag and
// the last result code may be read and written from any thread. Callers that change the flag for
// one operation keep other callers out themselves.
#pragma once

#include <platform/Keychain.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace securestorage {

class KeychainWrapper {
 public:
  using Status = platform::Keychain::Status;
  static constexpr const char* kService = "org.halvio.securestorage";

  // How reachable an item is while the device is locked; kept as the item's "accessible" label.
  enum class Accessibility {
    WhenUnlocked,
    WhenUnlockedThisDeviceOnly,
    AfterFirstUnlock,
    AfterFirstUnlockThisDeviceOnly,
    WhenPasscodeSetThisDeviceOnly,
  };
  static const char* labelOf(Accessibility accessibility);

  struct Keys {
    Status status = platform::Keychain::kSuccess;  // kItemNotFound when there are none
    std::vector<std::string> keys;                   // empty on failure
  };

  // REQUIRES: `keychain` outlives the wrapper.
  explicit KeychainWrapper(platform::Keychain& keychain) : keychain_(keychain) {}
  KeychainWrapper(const KeychainWrapper&) = delete;
  KeychainWrapper& operator=(const KeychainWrapper&) = delete;

  bool synchronizable() const { return synchronizable_; }
  void setSynchronizable(bool on) { synchronizable_ = on; }

  // Replaces the key's item (the one the flag matches) by a new one; unset accessibility is
  // WhenUnlocked. True on success; the status is kept as the last result code either way.
  bool set(const std::string& value, const std::string& key, std::optional<Accessibility> accessibility);
  // The key's text; nothing when there is no item, it cannot be read or it is not UTF-8 (the last
  // result code then tells which).
  std::optional<std::string> string(const std::string& key);
  // Deletes the key's items; true on success.
  bool remove(const std::string& key);
  // Deletes the items (the ones the flag matches) of the keys `which` accepts, in one search.
  Status removeKeys(const std::function<bool(const std::string&)>& which);
  // Every key of the application, sorted; does not touch the last result code.
  Keys allKeys() const;

  Status lastResultCode() const { return lastResultCode_; }

 private:
  // What lookups match by the synchronizable attribute while the flag is as it is.
  platform::Keychain::Synchronizable matching() const;
  platform::Keychain::Query query(const std::optional<std::string>& key) const;
  // Moves the items without a service into kService (each keeping its flag and data), once.
  void adoptItemsWithoutService() const;

  platform::Keychain& keychain_;
  std::atomic<bool> synchronizable_{false};
  std::atomic<Status> lastResultCode_{platform::Keychain::kSuccess};
  std::mutex mutex_;
  mutable std::once_flag adopted_;
};

}  // namespace securestorage
