#include "updater/DeviceIdHelper.h"

#include "updater/records/SystemRandom.h"
#include "updater/records/Text.h"

#include <platform/Log.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace updater {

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

std::optional<std::string> DeviceIdHelper::loadDeviceId(platform::Keychain& keychain) {
  auto result = keychain.copy(kService, kAccount);
  if (result.status != platform::Keychain::kSuccess) return std::nullopt;
  std::string id(result.data.begin(), result.data.end());
  if (!text::isValidUtf8(id)) return std::nullopt;
  return id;
}

void DeviceIdHelper::saveDeviceId(platform::Keychain& keychain, const std::string& id) {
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

std::string DeviceIdHelper::makeUuid() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes.data(), bytes.size());
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

}  // namespace updater
