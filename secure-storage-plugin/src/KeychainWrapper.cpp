/*
 * Maps text values onto keychain items of one service and records how each operation ended. Every
 * operation first runs adoptItemsWithoutService, then builds its query or item from the current
 * flag. set, string, remove and removeKeys hold mutex_ and leave their status in lastResultCode_,
 * while allKeys takes no lock and returns its status with the keys.
 */
#include "securestorage/KeychainWrapper.h"

#include <glib.h>

#include <algorithm>
#include <string_view>

namespace securestorage {

using platform::Keychain;

namespace {

// UTF-8 that may hold U+0000, which g_utf8_validate refuses.
bool isText(std::string_view bytes) {
  // Checks the stretches between NULs one at a time. For "a\0b" they are [0,1) and [2,3), after
  // which start is 4 and the loop ends. The <= lets empty text and a trailing NUL through as an
  // empty stretch.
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

Keychain::Query KeychainWrapper::query(const std::optional<std::string>& key) const {
  return Keychain::Query{std::string(kService), key, matching()};
}

void KeychainWrapper::adoptItemsWithoutService() const {
  // Threads arriving during the first run wait here until it is done, so none of them looks into
  // kService halfway through the move.
  std::call_once(adopted_, [this] {
    // Local and synchronizable items are walked separately, so that each new item can be given the
    // flag of its old one.
    for (auto flag : {Keychain::Synchronizable::No, Keychain::Synchronizable::Yes}) {
      const auto earlier = keychain_.accounts(Keychain::Query{std::string(), std::nullopt, flag});
      for (const auto& account : earlier.accounts) {
        const Keychain::Query old{std::string(), account, flag};
        auto found = keychain_.copy(old);
        if (found.status != Keychain::kSuccess) continue;
        Keychain::Item item;
        item.service = kService;
        item.account = account;
        item.data = std::move(found.data);
        item.synchronizable = flag == Keychain::Synchronizable::Yes;
        // The old item goes only once the key exists in kService; after any other failure of add
        // it stays where it was.
        const Status added = keychain_.add(item, Keychain::Identity::ServiceAccountAndSynchronizable);
        // An item of the page's own service wins over an older one of the same key.
        if (added == Keychain::kSuccess || added == Keychain::kDuplicateItem) keychain_.remove(old);
      }
    }
  });
}

bool KeychainWrapper::set(const std::string& value, const std::string& key, std::optional<Accessibility> accessibility) {
  adoptItemsWithoutService();
  std::lock_guard lock(mutex_);
  Keychain::Item item;
  item.service = kService;
  item.account = key;
  item.data.assign(value.begin(), value.end());
  item.accessible = labelOf(accessibility.value_or(Accessibility::WhenUnlocked));
  // The flag is read here and again for the identity below, so it must not change in between.
  // SecureStorage keeps it steady by running one call at a time.
  item.synchronizable = synchronizable_;
  // Replaces the item the flag matches: with the flag off that is only the local one, with it on
  // any of the key's items.
  const Keychain::Identity identity = synchronizable_ ? Keychain::Identity::ServiceAndAccount
                                                      : Keychain::Identity::ServiceAccountAndSynchronizable;
  Status stored = keychain_.replace(item, identity);
  lastResultCode_ = stored;
  return stored == Keychain::kSuccess;
}

std::optional<std::string> KeychainWrapper::string(const std::string& key) {
  adoptItemsWithoutService();
  std::lock_guard lock(mutex_);
  auto found = keychain_.copy(query(key));
  // Kept before the text check, so bytes that are not text leave kSuccess behind together with an
  // empty result. internalGetItem relies on that to answer null instead of an error.
  lastResultCode_ = found.status;
  if (found.status != Keychain::kSuccess) return std::nullopt;
  std::string text(found.data.begin(), found.data.end());
  if (!isText(text)) return std::nullopt;
  return text;
}

bool KeychainWrapper::remove(const std::string& key) {
  adoptItemsWithoutService();
  std::lock_guard lock(mutex_);
  Status status = keychain_.remove(query(key));
  lastResultCode_ = status;
  return status == Keychain::kSuccess;
}

KeychainWrapper::Status KeychainWrapper::removeKeys(const std::function<bool(const std::string&)>& which) {
  adoptItemsWithoutService();
  std::lock_guard lock(mutex_);
  // mutex_ is held and not recursive, so the predicate must not call back into set, string or
  // remove.
  Status status = keychain_.removeAccounts(query(std::nullopt), which);
  lastResultCode_ = status;
  return status;
}

KeychainWrapper::Keys KeychainWrapper::allKeys() const {
  adoptItemsWithoutService();
  auto found = keychain_.accounts(query(std::nullopt));
  return Keys{found.status, std::move(found.accounts)};
}

}  // namespace securestorage
