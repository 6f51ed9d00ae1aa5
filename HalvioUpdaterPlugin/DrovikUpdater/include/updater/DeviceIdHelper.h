// The device id the update service knows this device by: a random lower-case UUID, made once and
// kept in the keychain (this device only). An id found under "appUUID" in the engine's defaults store
// is taken over when the keychain has none.
//
// At start-up the id is asked of the keychain on a thread of its own and waited for a bounded time
// (startUpDeviceId): a keychain that is absent, locked or waiting on a prompt gives one line naming
// the cause, and the run goes on with an id kept in the engine's defaults store under
// kUnsavedDefaultsKey, the same at every start until the keychain takes it and the key goes.
//
// getOrCreateDeviceId blocks on the keychain; startUpDeviceId blocks its caller at most its wait.
// Both are safe from any thread.
#pragma once

#include <platform/Keychain.h>
#include <platform/UserDefaults.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace updater {

class DeviceIdHelper {
 public:
  static constexpr const char* kService = "org.halvio.updater.device";
  static constexpr const char* kAccount = "deviceId";
  static constexpr const char* kAccessible = "AfterFirstUnlockThisDeviceOnly";
  static constexpr const char* kLegacyDefaultsKey = "appUUID";
  // The id of the runs whose keychain could not keep it.
  static constexpr const char* kUnsavedDefaultsKey = "HalvioUpdater.unsavedDeviceId";
  static constexpr std::chrono::milliseconds kStartUpWait{1000};

  // The stored id lower-cased (the item is not rewritten); else the "appUUID" text or a new UUID,
  // lower-cased, saved and returned (also when saving failed).
  static std::string getOrCreateDeviceId(platform::Keychain& keychain, const platform::UserDefaults& defaults);
  static std::string getOrCreateDeviceId();

  // The id for this run, as getOrCreateDeviceId finds or makes it, with the unsaved id (else
  // "appUUID", else a new UUID) as the candidate to save. The keychain is asked on a thread of its
  // own; when it has not answered within `wait`, or cannot keep the id, the candidate is used, kept
  // under kUnsavedDefaultsKey in `defaults`, and one line "Failed to save device ID to Keychain: ..."
  // naming the cause goes to standard output. Once the keychain holds the id, the key is removed.
  // `keychain` is used only from that thread (it may outlive the call).
  static std::string startUpDeviceId(std::shared_ptr<platform::Keychain> keychain, platform::UserDefaults& defaults,
                                     std::chrono::milliseconds wait = kStartUpWait);

  // The stored id; nothing when there is none, it cannot be read or it is not UTF-8.
  static std::optional<std::string> loadDeviceId(platform::Keychain& keychain);
  // Replaces the stored id. A failure is printed to standard output with its status.
  static void saveDeviceId(platform::Keychain& keychain, const std::string& id);

  // A new random (version 4) UUID in its canonical 36-character form, lower case.
  static std::string makeUuid();
};

}  // namespace updater
