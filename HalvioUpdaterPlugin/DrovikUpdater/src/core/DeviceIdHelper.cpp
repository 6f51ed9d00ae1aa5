/*
 * Finds or creates a lowercase device id and tries to keep it in the keychain. The start-up path
 * asks the keychain on a separate thread and waits a limited time, parking the id in the defaults
 * when it could not be saved; the getOrCreateDeviceId path calls the keychain directly on the
 * caller's thread. Both prefer a stored id, then one from the legacy defaults key, then a random
 * UUID.
 */
#include "updater/DeviceIdHelper.h"

#include "updater/records/SystemRandom.h"
#include "updater/records/Text.h"

#include <platform/Log.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <thread>

namespace updater {
namespace {

using platform::Keychain;

struct KeychainAnswer {
  Keychain::Status status = Keychain::kInternal;
  std::string id;  // the stored or saved id when status is kSuccess
};

// What getOrCreateDeviceId does with the keychain, telling whether it kept the id.
KeychainAnswer askKeychain(Keychain& keychain, const std::string& candidate) {
  const auto stored = keychain.copy(DeviceIdHelper::kService, DeviceIdHelper::kAccount);
  if (stored.status == Keychain::kSuccess) {
    std::string id(stored.data.begin(), stored.data.end());
    // Stored bytes that are not valid UTF-8 fall through and are replaced by the candidate, as if
    // nothing had been stored.
    if (text::isValidUtf8(id)) return {Keychain::kSuccess, text::lowercased(id)};
  } else if (stored.status != Keychain::kItemNotFound) {
    return {stored.status, {}};  // a keychain that cannot be read cannot keep the id either
  }
  // Clears an unreadable entry first, so that add does not meet an existing item for the same
  // service and account.
  keychain.remove(DeviceIdHelper::kService, DeviceIdHelper::kAccount);
  Keychain::Item item;
  item.service = DeviceIdHelper::kService;
  item.account = DeviceIdHelper::kAccount;
  item.data.assign(candidate.begin(), candidate.end());
  item.accessible = DeviceIdHelper::kAccessible;
  // The candidate is returned even when add fails, so callers must check the status before using
  // the id.
  return {keychain.add(item), candidate};
}

std::string causeOf(Keychain::Status status) {
  switch (status) {
    case Keychain::kNotAvailable: return "no secret service or keyring is available";
    case Keychain::kInteractionNotAllowed: return "the keyring is locked or waits on a prompt";
    case Keychain::kUserCanceled: return "its prompt was dismissed";
    default: return "the keychain failed";
  }
}

}  // namespace

// Returns an id whatever the keychain does, blocking for about the given wait at most on its
// answer.
std::string DeviceIdHelper::startUpDeviceId(std::shared_ptr<Keychain> keychain, platform::UserDefaults& defaults,
                                            std::chrono::milliseconds wait) {
  const auto unsaved = defaults.string(kUnsavedDefaultsKey);
  // An unsaved id comes before the legacy one because an earlier start already returned it; an
  // empty string in either place counts as absent.
  std::string candidate = unsaved && !unsaved->empty() ? *unsaved : defaults.string(kLegacyDefaultsKey).value_or("");
  if (candidate.empty()) candidate = makeUuid();
  candidate = text::lowercased(candidate);

  struct Pending {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<KeychainAnswer> answer;
  };
  // Shared ownership keeps the mutex and the answer alive for the thread when this function
  // returns before the keychain replies.
  auto pending = std::make_shared<Pending>();
  // Detached: a keychain waiting on a prompt keeps it until the keychain's own time-out.
  std::thread([pending, keychain = std::move(keychain), candidate] {
    KeychainAnswer answer = askKeychain(*keychain, candidate);
    std::lock_guard lock(pending->mutex);
    pending->answer = std::move(answer);
    pending->answered.notify_all();
  }).detach();
  std::optional<KeychainAnswer> answer;
  {
    std::unique_lock lock(pending->mutex);
    // The predicate covers an answer that arrives before the wait begins, as well as spurious
    // wake-ups.
    pending->answered.wait_for(lock, wait, [&] { return pending->answer.has_value(); });
    answer = pending->answer;
  }

  if (answer && answer->status == Keychain::kSuccess) {
    // The keychain now holds the id, so the parked copy is no longer needed.
    if (unsaved) {
      defaults.removeObject(kUnsavedDefaultsKey);
      defaults.synchronize();
    }
    return answer->id;
  }
  const std::string cause = answer ? std::to_string(answer->status) + " (" + causeOf(answer->status) + ")"
                                   : "no answer within " + std::to_string(wait.count()) +
                                         " ms (the keyring is locked or waits on a prompt)";
  platform::log::standardOutput("Failed to save device ID to Keychain: " + cause +
                                "; the id is kept in the application's defaults until it can be saved");
  // Writes only on a change: a missing or empty value, or "AB-1" lowercased to "ab-1", is stored,
  // while an identical one is left alone. If the keychain saves the candidate after the time-out,
  // the next start finds it there and removes this copy.
  if (unsaved != candidate) {
    defaults.set(kUnsavedDefaultsKey, candidate);
    defaults.synchronize();
  }
  return candidate;
}

std::string DeviceIdHelper::getOrCreateDeviceId(platform::Keychain& keychain, const platform::UserDefaults& defaults) {
  if (auto stored = loadDeviceId(keychain)) return text::lowercased(*stored);
  std::string candidate = defaults.string(kLegacyDefaultsKey).value_or("");
  if (candidate.empty()) candidate = makeUuid();
  candidate = text::lowercased(candidate);
  saveDeviceId(keychain, candidate);
  return candidate;
}

std::string DeviceIdHelper::getOrCreateDeviceId() {
  return getOrCreateDeviceId(platform::Keychain::shared(), platform::UserDefaults::engine());
}

// Gives no value both when the keychain fails and when the data is not UTF-8; letter case is left
// to the caller.
std::optional<std::string> DeviceIdHelper::loadDeviceId(platform::Keychain& keychain) {
  auto result = keychain.copy(kService, kAccount);
  if (result.status != platform::Keychain::kSuccess) return std::nullopt;
  std::string id(result.data.begin(), result.data.end());
  if (!text::isValidUtf8(id)) return std::nullopt;
  return id;
}

void DeviceIdHelper::saveDeviceId(platform::Keychain& keychain, const std::string& id) {
  // Text that loadDeviceId would reject is never written, and the existing item stays in place.
  if (!text::isValidUtf8(id)) return;
  keychain.remove(kService, kAccount);
  platform::Keychain::Item item;
  item.service = kService;
  item.account = kAccount;
  item.data.assign(id.begin(), id.end());
  item.accessible = kAccessible;
  const auto status = keychain.add(item);
  if (status != platform::Keychain::kSuccess)
    platform::log::standardOutput("Failed to save device ID to Keychain: " + std::to_string(status));
}

// Fills 16 random bytes, then fixes the bits that mark a version 4 UUID.
std::string DeviceIdHelper::makeUuid() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes.data(), bytes.size());
  // Keeps the low four bits and forces the high ones, so 0xAB becomes 0x4B; below, the top two
  // bits become 10, so 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace updater
