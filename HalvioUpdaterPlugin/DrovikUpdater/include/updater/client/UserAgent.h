// The "User-Agent" text every request of the engine carries:
// "HalvioUpdater/<plugin version> (<app id>) ios/<OS version>", each part cleaned so that it is a
// valid header value and never empty.
#pragma once

#include <string>
#include <string_view>

namespace updater {

std::string buildUserAgent(std::string_view appId, std::string_view pluginVersion, std::string_view versionOs);

// "unknown" for a text that is empty before or after cleaning; else the filtered text without
// white space at its ends.
std::string sanitizeUserAgentPart(std::string_view text);

// Keeps only the scalars U+0020 to U+007E and U+00A0 to U+00FF (what ISO-8859-1 header octets can
// carry), in order; bytes that are not UTF-8 are dropped too.
std::string filterHeaderScalars(std::string_view text);

}  // namespace updater
