#include "securestorage/KeychainWrapper.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

namespace securestorage {

using platform::Keychain;

namespace {

// UTF-8 that may hold U+0000, which g_utf8_validate refuses.
bool isText(std::string_view bytes) {
  for (std::size_t start = 0; start <= bytes.size();) {
    std::size_t nul = std::min(bytes.find('\0', start), bytes.size());
    if (!g_utf8_validate(bytes.data() + start, static_cast<gssize>(nul - start), nullptr)) return false;
    start = nul + 1;
  }
  return true;
}

}  // namespace

const char* KeychainWrapper::labelOf(Accessibility accessibility) {
  switch (accessibility) {
    case Accessibility::WhenUnlocked: break;
    case Accessibility::WhenUnlockedThisDeviceOnly: return "WhenUnlockedThisDeviceOnly";
    case Accessibility::AfterFirstUnlock: return "AfterFirstUnlock";
    case Accessibility::AfterFirstUnlockThisDeviceOnly: return "AfterFirstUnlockThisDeviceOnly";
    case Accessibility::WhenPasscodeSetThisDeviceOnly: return "WhenPasscodeSetThisDeviceOnly";
  }
  return "WhenUnlocked";
}

Keychain::Synchronizable KeychainWrapper::matching() const {
  return synchronizable_ ? Keychain::Synchronizable::Any : Keychain::Synchronizable::No;
}

bool KeychainWrapper::set(const std::string& value, const std::string& key, std::optional<Accessibility> accessibility) {
  std::lock_guard lock(mutex_);
  Status removed = keychain_.remove(Keychain::Query{std::nullopt, key, matching()});
  if (removed != Keychain::kSuccess && removed != Keychain::kItemNotFound) {
    lastResultCode_ = removed;
    return false;
  }
  Keychain::Item item;
  item.account = key;
  item.data.assign(value.begin(), value.end());
  item.accessible = labelOf(accessibility.value_or(Accessibility::WhenUnlocked));
  item.synchronizable = synchronizable_;
  Status added = keychain_.add(item, Keychain::Identity::ServiceAccountAndSynchronizable);
  lastResultCode_ = added;
  return added == Keychain::kSuccess;
}

std::optional<std::string> KeychainWrapper::string(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = keychain_.copy(Keychain::Query{std::nullopt, key, matching()});
  lastResultCode_ = found.status;
  if (found.status != Keychain::kSuccess) return std::nullopt;
  std::string text(found.data.begin(), found.data.end());
  if (!isText(text)) return std::nullopt;
  return text;
}

bool KeychainWrapper::remove(const std::string& key) {
  std::lock_guard lock(mutex_);
  Status status = keychain_.remove(Keychain::Query{std::nullopt, key, matching()});
  lastResultCode_ = status;
  return status == Keychain::kSuccess;
}

KeychainWrapper::Keys KeychainWrapper::allKeys() const {
  auto found = keychain_.accounts(Keychain::Query{std::nullopt, std::nullopt, matching()});
  return Keys{found.status, std::move(found.accounts)};
}

}  // namespace securestorage
