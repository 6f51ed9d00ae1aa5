// Bundle ids: ten ASCII letters and digits for a downloaded bundle. An id becomes a folder name only
// after isValidBundleId, because ids also arrive from the page.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::size_t kBundleIdLength = 10;

// `length` characters drawn uniformly from A-Z, a-z and 0-9 with the system's random generator.
std::string randomBundleId(std::size_t length = kBundleIdLength);

// Exactly ten ASCII letters and digits.
bool isValidBundleId(std::string_view id);

}  // namespace updater
