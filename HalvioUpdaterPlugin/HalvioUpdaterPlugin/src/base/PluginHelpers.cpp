/*
 * Small stateless helpers that turn loosely shaped input, such as configuration words, page JSON,
 * stored keys, file paths and version records, into the plain values the plugin works with. Input
 * that does not fit mostly ends in a fallback, an empty result or unchanged text, not in an
 * exception. That makes a silent fallback the thing to look for when a setting or a list seems to
 * have no effect.
 */
#include "updater/plugin/base/PluginHelpers.h"

#include <glib.h>

#include <cctype>

namespace updater::plugin {

std::string normalizeAutoUpdateMode(const std::optional<std::string>& mode) {
  // An absent mode and an unknown word both give "atBackground". UpdateModes::parse compares the
  // result with its input to notice that a word was replaced.
  if (!mode) return "atBackground";
  if (*mode == "false" || *mode == "off") return "off";
  if (*mode == "atInstall" || *mode == "onLaunch" || *mode == "always" || *mode == "onlyDownload") return *mode;
  return "atBackground";
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\n\r\v\f";
  auto start = text.find_first_not_of(blanks);
  if (start == std::string::npos) return "";
  // A last non-blank surely exists here, since a first one was found: "  ab " has start 2 and last
  // 3, so the length is 2.
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// With the root "/data/app", "open /data/app/x.js" becomes "open x.js" and a bare "/data/app"
// becomes ".", while "/data/app2" and "/mnt/data/app" stay as they are.
std::string relativeToContainer(std::string_view text, const std::filesystem::path& root) {
  std::string base = root.lexically_normal().string();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The root "/" would match at each slash of the text, and an empty base would match everywhere
  // without the loop below moving on.
  if (base.empty() || base == "/") return std::string(text);
  // A character that may continue a path: the root is named only where it is a whole path's start.
  const auto continuesName = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  // Text before `from` is already copied or dropped; each branch sets it past the match, so the
  // loop ends.
  for (std::size_t at = text.find(base); at != std::string_view::npos; at = text.find(base, from)) {
    const std::size_t end = at + base.size();
    out.append(text, from, at - from);
    if (at > 0 && (text[at - 1] == '/' || continuesName(text[at - 1]))) {
      out.append(text, at, base.size());  // inside another path ("/a<root>")
      from = end;
    } else if (end < text.size() && text[end] == '/') {
      from = end + 1;  // "<root>/x" → "x"
    } else if (end == text.size() || !continuesName(text[end])) {
      out += '.';
      from = end;
    } else {
      out.append(text, at, base.size());
      from = end;
    }
  }
  out.append(text, from, std::string_view::npos);
  return out;
}

std::string normalizeShakeMenuGesture(const std::optional<std::string>& gesture) {
  // The && binds before the ?:, so an absent gesture gives "shake" too, as does any other word.
  return gesture && trimmed(*gesture) == "threeFingerPinch" ? "threeFingerPinch" : "shake";
}

std::string readStoredNativeBuildVersion(const platform::UserDefaults& defaults) {
  if (auto stored = defaults.string("LatestNativeBuildVersion")) return *stored;
  if (auto older = defaults.string("LatestVersionNative")) return *older;
  return "0";
}

std::optional<std::vector<ManifestEntry>> manifestEntriesFromJS(const std::optional<nlohmann::json>& list) {
  // nullopt says that no list was given; an empty vector says that a list was given but held no
  // objects.
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<ManifestEntry> entries;
  auto text = [](const nlohmann::json& element, const char* key) -> std::optional<std::string> {
    auto it = element.find(key);
    if (it == element.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  for (const auto& element : *list) {
    // Elements that are not objects are skipped, so the result can be shorter than the list. An
    // object with missing or non-text fields is kept, with those fields unset.
    if (!element.is_object()) continue;
    entries.push_back(
        ManifestEntry{text(element, "file_name"), text(element, "file_hash"), text(element, "download_url")});
  }
  return entries;
}

bool isBreakingUpdate(const AppVersion& answer) {
  // Comparing optionals lets an absent error or message count as unequal, with nothing
  // dereferenced.
  return answer.breaking.value_or(false) || answer.error == std::optional<std::string>("disable_auto_update_to_major") ||
         answer.message == std::optional<std::string>("store_update_required");
}

std::vector<nlohmann::json> fromJsonArr(const std::string& text) {
  // The last argument turns parse exceptions off; malformed text comes back as a discarded value
  // instead.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_array()) return {};
  return std::vector<nlohmann::json>(value.begin(), value.end());
}

std::string toJson(const nlohmann::json& value) {
  try {
    // dump() throws on text that is not valid UTF-8; the caller then gets an empty string, which
    // is not JSON.
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

std::string versionNameOf(const BundleInfo& bundle) {
  std::string version = bundle.getVersion();
  return version.empty() ? BundleInfo::ID_BUILTIN : version;
}

bool isValidUrl(const std::string& text) {
  GUri* uri = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return false;
  std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  // The host points into the GUri, so it must be used before the unref below.
  const char* host = g_uri_get_host(uri);
  bool ok = !scheme.empty() && ((scheme != "http" && scheme != "https") || (host && *host));
  g_uri_unref(uri);
  return ok;
}

}  // namespace updater::plugin
