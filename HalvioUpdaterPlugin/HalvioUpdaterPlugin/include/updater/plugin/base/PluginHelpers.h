// Small routines the plugin's components share: configuration normalisers, the stored native build,
// manifests and records between the page's values and the engine's, the breaking-update test, JSON
// text helpers, URL checks, the preview error and the refusal of a preview method. Free functions
// without state.
#pragma once

#include "updater/DomainError.h"
#include "updater/records/AppVersion.h"
#include "updater/records/BundleInfo.h"
#include "updater/records/ManifestEntry.h"

#include <platform/UserDefaults.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::plugin {

// "false"/"off" → "off"; "true"/"atBackground" → "atBackground"; "atInstall", "onLaunch", "always",
// "onlyDownload" unchanged; anything else (or none) → "atBackground". Case-sensitive.
std::string normalizeAutoUpdateMode(const std::optional<std::string>& mode);
// "threeFingerPinch" when the trimmed text is exactly that, else "shake".
std::string normalizeShakeMenuGesture(const std::optional<std::string>& gesture);
// "LatestNativeBuildVersion", else "LatestVersionNative", else "0", as stored.
std::string readStoredNativeBuildVersion(const platform::UserDefaults& defaults);
// An absent or non-array value gives none; dictionaries become entries (text fields only), other
// elements are skipped.
std::optional<std::vector<ManifestEntry>> manifestEntriesFromJS(const std::optional<nlohmann::json>& list);
bool isBreakingUpdate(const AppVersion& answer);
// The elements of a JSON array text; anything else gives an empty list.
std::vector<nlohmann::json> fromJsonArr(const std::string& text);
// Compact JSON text; "" when the value cannot be written.
std::string toJson(const nlohmann::json& value);
// The record's version, or "builtin" when it has none.
std::string versionNameOf(const BundleInfo& bundle);
// True for an absolute URL with a scheme and, for http and https, a host: a page the desktop may
// open. An address the engine's client asks is judged by updater::isServiceAddress instead.
bool isValidUrl(const std::string& text);
// Trims blanks and line breaks.
std::string trimmed(const std::string& text);
// `text` with every path inside the container `root` named relative to it, for what the page is
// told: "<root>/Library/x" becomes "Library/x", and the root itself ".". A path that only begins
// with the same letters ("<root>2/x") is left alone, and so is all of `text` for an empty root.
std::string relativeToContainer(std::string_view text, const std::filesystem::path& root);
// The preview error: previews and their payloads throw it, and so does the download they share
// with the page, which comes before the previews.
inline constexpr const char* previewErrorDomain = "HalvioUpdaterPreview";
inline DomainError makePreviewError(const std::string& message) { return DomainError(previewErrorDomain, 0, message); }
// The answer to a preview method (`what`: its name) while "allowPreview" is off.
inline std::string previewNotAllowed(const std::string& what) {
  return what + " not allowed. Set allowPreview to true in your config to enable it.";
}

}  // namespace updater::plugin
