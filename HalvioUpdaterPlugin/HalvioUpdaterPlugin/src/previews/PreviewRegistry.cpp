/*
 * Keeps the saved previews as one JSON dictionary in the defaults, keyed by bundle id, beside four
 * separate values that describe the current preview. Recording a session merges those values into
 * the bundle's record, and reading turns records into the entries the page sees, with a full
 * listing also dropping records whose bundle is no longer usable. Public methods take the mutex
 * and call each other while holding it, so it has to be one that the same thread can lock again.
 */
#include "updater/plugin/previews/PreviewRegistry.h"

#include "updater/client/ServiceAddress.h"
#include "updater/records/IsoDateFormatter.h"
#include "updater/records/Text.h"

#include <algorithm>

namespace updater::plugin {

namespace {

using json = nlohmann::json;

std::string nowText() { return isoDateFormatter().string(std::chrono::system_clock::now()); }

// A missing key and a value that is not text are treated alike, so odd stored data reads as
// absent.
std::optional<std::string> textIn(const json& record, const char* key) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

// Blank text and the words undefined and null in any case count as no value, since a page may send
// them for an unset variable. "  Null " gives none, while " Demo " gives "Demo" with its case
// kept.
std::optional<std::string> PreviewRegistry::cleanPreviewValue(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = text::trimmed(*text);
  if (value.empty()) return std::nullopt;
  const std::string lower = text::lowercased(value);
  if (lower == "undefined" || lower == "null") return std::nullopt;
  return value;
}

namespace {

constexpr std::size_t kLongestHostName = 253;

// The trimmed address with the parts a payload's address is judged by further, or none when it is
// no address the engine's client asks.
struct HttpAddress {
  std::string url;
  bool hasUserInfo = false;
  std::size_t hostLength = 0;
};

std::optional<HttpAddress> parseHttpAddress(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string value = text::trimmed(*text);
  const ServiceAddress address = checkServiceAddress(value);
  if (!address) return std::nullopt;
  return HttpAddress{std::move(value), address.hasUserInfo, address.host.size()};
}

}  // namespace

// Accepts any address that the client can ask, including one with a user name or a very long host;
// payload addresses are held to the stricter rule below.
std::optional<std::string> PreviewRegistry::parsePreviewDownloadUrl(const std::optional<std::string>& text) {
  const auto address = parseHttpAddress(text);
  if (!address) return std::nullopt;
  return address->url;
}

std::optional<std::string> PreviewRegistry::parsePreviewPayloadUrl(const std::optional<std::string>& text) {
  const auto address = parseHttpAddress(text);
  if (!address || address->hasUserInfo || address->hostLength > kLongestHostName) return std::nullopt;
  return address->url;
}

// Names the reason why parsePreviewPayloadUrl would return none, and returns empty text when it
// would accept. Both apply the same conditions, so a change to one must be made in the other.
std::string PreviewRegistry::previewPayloadUrlRefusal(const std::string& text) {
  const auto address = parseHttpAddress(text);
  if (!address) return "Invalid preview payloadUrl";
  if (address->hasUserInfo) return "Invalid preview payloadUrl: it carries a user name or password";
  if (address->hostLength > kLongestHostName)
    return "Invalid preview payloadUrl: its host name is longer than " + std::to_string(kLongestHostName) + " characters";
  return "";
}

// Compares the stamps as text, which follows time as long as both use the same ISO layout. A
// record without a stamp sorts last.
bool PreviewRegistry::isMoreRecentlyUsed(const json& a, const json& b) {
  return textIn(a, "lastUsedAt").value_or("") > textIn(b, "lastUsedAt").value_or("");
}

// Records that are not objects are skipped here, so they also disappear from storage at the next
// write.
json PreviewRegistry::readPreviewRegistry() const {
  std::lock_guard lock(mutex_);
  json registry = json::object();
  auto stored = context_.defaults().dictionary(previewSessionsDefaultsKey);
  if (!stored) return registry;
  for (auto& [id, record] : stored->items())
    if (record.is_object()) registry[id] = record;
  return registry;
}

// Takes no lock itself; the caller must hold the mutex from its read to this write, or a change
// made in between would be lost.
void PreviewRegistry::write(const json& registry) {
  auto& defaults = context_.defaults();
  defaults.set(previewSessionsDefaultsKey, registry);
  defaults.synchronize();
}

// Returns none when the bundle is no longer stored, has failed or is deleted. The built-in bundle
// is exempt from the stored test. The stored ids and the current id come from the caller, so a
// listing looks them up once for all its records.
std::optional<json> PreviewRegistry::makePreviewListEntry(const std::string& id, const json& record,
                                                          const std::set<std::string>& storedIds,
                                                          const std::string& currentId) const {
  const BundleInfo bundle = context_.core()->getBundleInfo(id);
  if (bundle.getId() != BundleInfo::ID_BUILTIN && !storedIds.count(id)) return std::nullopt;
  if (bundle.isErrorStatus() || bundle.isDeleted()) return std::nullopt;
  const std::string now = nowText();
  json entry = json::object();
  entry["id"] = id;
  entry["bundle"] = bundle.toJSON();
  // A missing stamp is shown as now, but only in the entry; the stored record is not changed.
  for (const char* key : {"createdAt", "updatedAt", "lastUsedAt"})
    entry[key] = cleanPreviewValue(textIn(record, key)).value_or(now);
  entry["isActive"] = context_.read([](const UpdaterFields& f) { return f.previewSessionEnabled; }) && id == currentId;
  for (const char* key : {"name", "source", "appId", "payloadUrl"})
    if (auto value = cleanPreviewValue(textIn(record, key))) entry[key] = *value;
  return entry;
}

// Unlike the full listing, a lookup of one id changes nothing in storage: an unusable record
// yields none and stays.
std::optional<json> PreviewRegistry::previewListEntry(const std::string& id) const {
  std::lock_guard lock(mutex_);
  const json registry = readPreviewRegistry();
  auto record = registry.find(id);
  if (record == registry.end()) return std::nullopt;
  std::set<std::string> stored;
  for (const auto& bundle : context_.core()->listBundles(false)) stored.insert(bundle.getId());
  return makePreviewListEntry(id, *record, stored, context_.core()->getCurrentBundleId());
}

std::vector<json> PreviewRegistry::listPreviewEntries() {
  std::lock_guard lock(mutex_);
  auto core = context_.core();
  std::set<std::string> stored;
  for (const auto& bundle : core->listBundles(false)) stored.insert(bundle.getId());
  const std::string currentId = core->getCurrentBundleId();
  json registry = readPreviewRegistry();
  std::vector<json> entries;
  // The ids are collected first, because erasing from the registry inside the loop would disturb
  // the iteration.
  std::vector<std::string> gone;
  for (auto& [id, record] : registry.items()) {
    if (auto entry = makePreviewListEntry(id, record, stored, currentId)) entries.push_back(std::move(*entry));
    else gone.push_back(id);
  }
  // Storage is written only if something was dropped, so an ordinary listing stays a pure read.
  if (!gone.empty()) {
    for (const auto& id : gone) registry.erase(id);
    write(registry);
  }
  std::stable_sort(entries.begin(), entries.end(), isMoreRecentlyUsed);
  return entries;
}

std::optional<std::string> PreviewRegistry::cleanedText(const char* key) const {
  return cleanPreviewValue(context_.defaults().string(key));
}

// The four values are read under one lock, so a concurrent clearCurrentPreview is seen either
// entirely or not at all.
PreviewRegistry::CurrentPreview PreviewRegistry::currentPreview() const {
  std::lock_guard lock(mutex_);
  return {cleanedText(previewAppIdDefaultsKey), cleanedText(previewPayloadUrlDefaultsKey),
          cleanedText(previewNameDefaultsKey), cleanedText(previewSourceDefaultsKey)};
}

// An absent value removes the key, so an older value cannot remain for the next session.
void PreviewRegistry::setCurrentPreviewValue(const char* key, const std::optional<std::string>& value) {
  std::lock_guard lock(mutex_);
  if (value) context_.defaults().set(key, *value);
  else context_.defaults().removeObject(key);
}

void PreviewRegistry::clearCurrentPreview() {
  std::lock_guard lock(mutex_);
  for (const char* key : {previewAppIdDefaultsKey, previewPayloadUrlDefaultsKey, previewNameDefaultsKey,
                          previewSourceDefaultsKey})
    context_.defaults().removeObject(key);
}

// Saves the bundle as a preview and returns its entry. With a replaced id that differs, the record
// moves. If A is replaced by a new B, then B takes over A's creation time, name and payload
// address, updatedAt becomes now, and A's record is erased. An equal replaced id is handled as no
// replacement.
json PreviewRegistry::recordPreviewSession(const BundleInfo& bundle, const std::optional<std::string>& replacedId) {
  std::lock_guard lock(mutex_);
  const std::string now = nowText();
  json registry = readPreviewRegistry();
  const std::string id = bundle.getId();
  const bool move = replacedId && *replacedId != id;
  json record = json::object();
  // A record already stored under the new id wins over the one being replaced.
  if (registry.contains(id)) record = registry[id];
  else if (move && registry.contains(*replacedId)) record = registry[*replacedId];
  if (!record.contains("createdAt")) record["createdAt"] = now;
  record["updatedAt"] = now;
  // The use stamp advances only for the bundle on screen, so updating a preview in the background
  // does not move it up the list.
  if (!record.contains("lastUsedAt") || id == context_.core()->getCurrentBundleId()) record["lastUsedAt"] = now;
  const std::string version = bundle.getVersion();
  record["version"] = version;
  auto setOrRemove = [&](const char* key, const std::optional<std::string>& value) {
    if (value) record[key] = *value;
    else record.erase(key);
  };
  // Without a move the bundle belongs to the current preview, so its four values overwrite the
  // record and absent ones are erased. In a move they are not consulted, because the preview being
  // updated need not be the current one.
  if (!move) {
    const CurrentPreview current = currentPreview();
    setOrRemove("appId", current.appId);
    setOrRemove("payloadUrl", current.payloadUrl);
    setOrRemove("name", current.name);
    // A preview without a usable name is listed under its version.
    if (!cleanPreviewValue(textIn(record, "name"))) record["name"] = version;
    setOrRemove("source", current.source);
  } else {
    if (!cleanPreviewValue(textIn(record, "name"))) record["name"] = version;
    registry.erase(*replacedId);
  }
  registry[id] = record;
  write(registry);
  // Read back after the write, so the answer matches what a listing would show. The shorter entry
  // below serves when the bundle cannot be listed, for example because it is no longer stored.
  if (auto entry = previewListEntry(id)) return *entry;
  const bool active =
      context_.read([](const UpdaterFields& f) { return f.previewSessionEnabled; }) && id == context_.core()->getCurrentBundleId();
  return {{"id", id}, {"bundle", bundle.toJSON()}, {"createdAt", now}, {"updatedAt", now}, {"lastUsedAt", now},
          {"isActive", active}};
}

// Returns false for an unknown id. This touches the record only; deletePreview decides about the
// bundle's files.
bool PreviewRegistry::removePreview(const std::string& id) {
  std::lock_guard lock(mutex_);
  json registry = readPreviewRegistry();
  const bool removed = registry.erase(id) > 0;
  write(registry);
  return removed;
}

// Clears the saved list alone; the values of the current preview have their own
// clearCurrentPreview.
void PreviewRegistry::removeAll() {
  std::lock_guard lock(mutex_);
  context_.defaults().removeObject(previewSessionsDefaultsKey);
  context_.defaults().synchronize();
}

}  // namespace updater::plugin
