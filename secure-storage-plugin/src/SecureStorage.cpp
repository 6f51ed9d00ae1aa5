/*
 * Answers the page's calls by reading their options, running one keychain operation and resolving
 * or rejecting the call. Each handler runs inside serialised, which holds callMutex_ and turns
 * exceptions into rejections. Those that touch the keychain also go through withCallSync, which
 * puts the call's own flag in place for the operation. Because the lock spans both, a status read
 * from lastResultCode belongs to the operation just made.
 */
#include "securestorage/SecureStorage.h"

#include "securestorage/CharacterPrefix.h"
#include "securestorage/KeychainError.h"

#include <runtime/PluginRegistry.h>

#include <nlohmann/json.hpp>

namespace securestorage {
namespace {

using Kind = KeychainError::ErrorKind;
using platform::Keychain;

// The factory uses the default constructor, so platform::Container::configure() must have
// succeeded by the time it runs.
const runtime::PluginRegistration registration("SecureStorage", [] { return std::make_shared<SecureStorage>(); });

}  // namespace

SecureStorage::SecureStorage() : SecureStorage(Keychain::shared()) {}

SecureStorage::SecureStorage(Keychain& keychain) : Plugin("SecureStorage", "SecureStorage"), keychain_(keychain) {}

runtime::Plugin::MethodTable SecureStorage::methodTable() const {
  return {
      method("setSynchronizeKeychain", &SecureStorage::setSynchronizeKeychain),
      method("internalSetItem", &SecureStorage::internalSetItem),
      method("internalGetItem", &SecureStorage::internalGetItem),
      method("internalRemoveItem", &SecureStorage::internalRemoveItem),
      method("clearItemsWithPrefix", &SecureStorage::clearItemsWithPrefix),
      method("getPrefixedKeys", &SecureStorage::getPrefixedKeys),
  };
}

void SecureStorage::serialised(const CallPtr& call, const std::function<void()>& body) {
  // Held until the call is answered. The mutex is not recursive, so a body must not enter
  // serialised again.
  std::lock_guard lock(callMutex_);
  try {
    body();
  } catch (const KeychainError& error) {
    error.rejectCall(call);
  } catch (...) {
    KeychainError(Kind::unknownError).rejectCall(call);
  }
}

void SecureStorage::withCallSync(const CallPtr& call, const std::function<void()>& body) {
  // Read under callMutex_, so this is the lasting flag and not one that another call has set for
  // itself.
  const bool remembered = keychain_.synchronizable();
  keychain_.setSynchronizable(call->getBool(kSyncOption).value_or(remembered));
  // The destructor also runs when body throws. On that path the flag is back before serialised
  // rejects the call; on success the call is resolved first, still under the lock.
  struct Restore {
    KeychainWrapper& keychain;
    bool value;
    ~Restore() { keychain.setSynchronizable(value); }
  } restore{keychain_, remembered};
  body();
}

std::string SecureStorage::getKeyParam(const CallPtr& call) {
  auto key = call->getString(kKeyOption);
  if (!key || key->empty()) throw KeychainError(Kind::missingKey);
  return *key;
}

std::string SecureStorage::getDataParam(const CallPtr& call) {
  auto data = call->getString(kDataOption);
  // Only absent data is refused; an empty string is a value that can be stored.
  if (!data) throw KeychainError(Kind::invalidData);
  return *data;
}

std::optional<KeychainWrapper::Accessibility> SecureStorage::getAccessParam(const CallPtr& call) {
  auto access = call->getInt(kAccessOption);
  // The cast relies on the declaration order of Accessibility, so this range must follow the enum.
  // 3 becomes AfterFirstUnlockThisDeviceOnly, while 7 becomes none, which set stores as
  // WhenUnlocked.
  if (!access || *access < 0 || *access > 4) return std::nullopt;
  return static_cast<KeychainWrapper::Accessibility>(*access);
}

void SecureStorage::setSynchronizeKeychain(const CallPtr& call) {
  serialised(call, [&] {
    keychain_.setSynchronizable(call->getBool(kSyncOption).value_or(keychain_.synchronizable()));
    call->resolve();
  });
}

void SecureStorage::internalSetItem(const CallPtr& call) {
  serialised(call, [&] {
    // Options are checked before withCallSync, so a call with a bad one is rejected without
    // touching the flag or the keychain.
    const std::string key = getKeyParam(call);
    const std::string data = getDataParam(call);
    const auto access = getAccessParam(call);
    withCallSync(call, [&] {
      if (!keychain_.set(data, key, access)) throw KeychainError(Kind::osError, keychain_.lastResultCode());
      call->resolve();
    });
  });
}

void SecureStorage::internalGetItem(const CallPtr& call) {
  serialised(call, [&] {
    const std::string key = getKeyParam(call);
    withCallSync(call, [&] {
      auto text = keychain_.string(key);
      // Not there, or there but not text, reads as null; a keychain that cannot answer is an error,
      // not an empty value.
      const auto status = keychain_.lastResultCode();
      if (!text && status != Keychain::kSuccess && status != Keychain::kItemNotFound)
        throw KeychainError(Kind::osError, status);
      // The "data" member is present either way, holding JSON null when there is no text.
      call->resolve({{"data", text ? nlohmann::json(*text) : nlohmann::json()}});
    });
  });
}

void SecureStorage::internalRemoveItem(const CallPtr& call) {
  serialised(call, [&] {
    const std::string key = getKeyParam(call);
    withCallSync(call, [&] { removeItem(call, key); });
  });
}

void SecureStorage::removeItem(const CallPtr& call, const std::string& key) {
  if (keychain_.remove(key)) {
    call->resolve({{"success", true}});
    return;
  }
  const auto status = keychain_.lastResultCode();
  // Removing a key that is not there is an ordinary answer, not a rejection.
  if (status == Keychain::kSuccess || status == Keychain::kItemNotFound) {
    call->resolve({{"success", false}});
    return;
  }
  throw KeychainError(Kind::osError, status);
}

void SecureStorage::clearItemsWithPrefix(const CallPtr& call) {
  serialised(call, [&] { withCallSync(call, [&] { removeItemsWithPrefix(call, call->getString("prefix", "")); }); });
}

void SecureStorage::removeItemsWithPrefix(const CallPtr& call, const std::string& prefix) {
  const auto status = keychain_.removeKeys([&](const std::string& key) { return hasCharacterPrefix(key, prefix); });
  // kItemNotFound is not excused here as it is in the listing: removeKeys has to report kSuccess
  // when no key matches, and such a clear is expected to resolve.
  if (status != Keychain::kSuccess) throw KeychainError(Kind::osError, status);
  call->resolve();
}

void SecureStorage::getPrefixedKeys(const CallPtr& call) {
  serialised(call, [&] {
    withCallSync(call, [&] { call->resolve({{"keys", keysWithPrefix(call->getString("prefix", ""))}}); });
  });
}

std::vector<std::string> SecureStorage::keysWithPrefix(const std::string& prefix) const {
  auto all = keychain_.allKeys();
  // No items at all gives an empty list rather than an error.
  if (all.status != Keychain::kSuccess && all.status != Keychain::kItemNotFound)
    throw KeychainError(Kind::osError, all.status);
  std::vector<std::string> kept;
  for (auto& key : all.keys)
    if (hasCharacterPrefix(key, prefix)) kept.push_back(std::move(key));
  return kept;
}

}  // namespace securestorage
