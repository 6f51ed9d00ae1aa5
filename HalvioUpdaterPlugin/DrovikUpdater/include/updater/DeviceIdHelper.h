// The device id the update service knows this device by: a random lower-case UUID, made once and
// kept in the keychain (this device only). An id found under "appUUID" in the engine's defaults store
// is taken over when the keychain has none.
//
// Each call blocks on the keychain; safe from any thread.
#pragma once

#include <platform/Keychain.h>
#include <platform/UserDefaults.h>

#include <optional>
#include <string>

namespace updater {

class DeviceIdHelper {
 public:
  static constexpr const char* kService = "org.halvio.updater.device";
  static constexpr const char* kAccount = "deviceId";
  static constexpr const char* kAccessible = "AfterFirstUnlockThisDeviceOnly";
  static constexpr const char* kLegacyDefaultsKey = "appUUID";

  // The stored id lower-cased (the item is not rewritten); else the "appUUID" text or a new UUID,
  // lower-cased, saved and returned (also when saving failed).
  static std::string getOrCreateDeviceId(platform::Keychain& keychain, const platform::UserDefaults& defaults);
  static std::string getOrCreateDeviceId();

  // The stored id; nothing when there is none, it cannot be read or it is not UTF-8.
  static std::optional<std::string> loadDeviceId(platform::Keychain& keychain);
  // Replaces the stored id. A failure is printed to standard output with its status.
  static void saveDeviceId(platform::Keychain& keychain, const std::string& id);

  // A new random (version 4) UUID in its canonical 36-character form, lower case.
  static std::string makeUuid();
};

}  // namespace updater
