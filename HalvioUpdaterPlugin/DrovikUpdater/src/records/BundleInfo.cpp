/*
 * Holds the record of one bundle as a value: the setters leave the object alone and return a
 * changed copy. Getters, toJSON and toString give the outward view, in which the builtin bundle
 * has fixed values, while encode and decode work on the raw fields for storage. Three bookkeeping
 * fields, the auto-download mark, the install sequence and the verified key, stay out of the
 * outward view and have to be carried over whenever a copy is built through a constructor.
 */
#include "updater/records/BundleInfo.h"

#include "updater/records/DecodingError.h"
#include "updater/records/Text.h"

namespace updater {

// Trims the date text before storing it. The setters that rebuild through here therefore also trim
// a date that decode had kept as it was.
BundleInfo::BundleInfo(std::string id, std::string version, BundleStatus status, const std::string& downloaded,
                       std::string checksum, std::optional<std::string> link, std::optional<std::string> comment)
    : BundleInfo(Raw{}, text::trimmed(downloaded), std::move(id), std::move(version), std::move(checksum), status,
                 std::move(link), std::move(comment)) {}

BundleInfo::BundleInfo(std::string id, std::string version, BundleStatus status, TimePoint downloaded,
                       std::string checksum, std::optional<std::string> link, std::optional<std::string> comment)
    : BundleInfo(std::move(id), std::move(version), status, isoDateFormatter().string(downloaded),
                 std::move(checksum), std::move(link), std::move(comment)) {}

// Stores everything unchanged, which decode relies on. The order differs from the public
// constructors: four strings come first, with the date leading, so swapped arguments would still
// compile.
BundleInfo::BundleInfo(Raw, std::string downloaded, std::string id, std::string version, std::string checksum,
                       BundleStatus status, std::optional<std::string> link, std::optional<std::string> comment)
    : downloaded_(std::move(downloaded)),
      id_(std::move(id)),
      version_(std::move(version)),
      checksum_(std::move(checksum)),
      status_(status),
      link_(std::move(link)),
      comment_(std::move(comment)) {}

bool BundleInfo::isBuiltin() const { return id_ == ID_BUILTIN; }
bool BundleInfo::isUnknown() const { return id_ == ID_UNKNOWN; }
bool BundleInfo::isErrorStatus() const { return status_ == BundleStatus::ERROR; }
bool BundleInfo::isDeleted() const { return status_ == BundleStatus::DELETED; }
bool BundleInfo::isDeleting() const { return status_ == BundleStatus::DELETING; }

bool BundleInfo::isDownloading() const { return status_ == BundleStatus::DOWNLOADING; }

// Status matters only for deleted and deleting: a bundle in ERROR or DOWNLOADING still counts as
// downloaded once it has a date other than the builtin marker.
bool BundleInfo::isDownloaded() const {
  return !isBuiltin() && !downloaded_.empty() && downloaded_ != DOWNLOADED_BUILTIN && !isDeleted() && !isDeleting();
}

std::string BundleInfo::getId() const { return id_; }
// An empty version reads as the builtin id for any bundle, not just the builtin one.
std::string BundleInfo::getVersion() const { return version_.empty() ? ID_BUILTIN : version_; }
std::string BundleInfo::getDownloaded() const { return isBuiltin() ? DOWNLOADED_BUILTIN : downloaded_; }
std::string BundleInfo::getChecksum() const { return isBuiltin() ? "" : checksum_; }
// The builtin bundle reports success whatever is stored, whereas isErrorStatus and its siblings
// look at the stored status.
std::string BundleInfo::getStatus() const { return isBuiltin() ? plainText(BundleStatus::SUCCESS) : plainText(status_); }

BundleInfo BundleInfo::setId(std::string id) const {
  return carried(BundleInfo(std::move(id), version_, status_, downloaded_, checksum_, link_, comment_));
}
BundleInfo BundleInfo::setVersion(std::string version) const {
  return carried(BundleInfo(id_, std::move(version), status_, downloaded_, checksum_, link_, comment_));
}
BundleInfo BundleInfo::setChecksum(std::string checksum) const {
  return carried(BundleInfo(id_, version_, status_, downloaded_, std::move(checksum), link_, comment_));
}
BundleInfo BundleInfo::setDownloaded(TimePoint downloaded) const {
  return carried(BundleInfo(id_, version_, status_, downloaded, checksum_, link_, comment_));
}
// Throws on a text that names no status, before any copy is made.
BundleInfo BundleInfo::setStatus(const std::string& status) const {
  auto parsed = bundleStatusFromText(status);
  if (!parsed) throw DecodingError("status", "Invalid bundle status");
  return carried(BundleInfo(id_, version_, *parsed, downloaded_, checksum_, link_, comment_));
}
BundleInfo BundleInfo::setLink(std::optional<std::string> link) const {
  return carried(BundleInfo(id_, version_, status_, downloaded_, checksum_, std::move(link), comment_));
}
BundleInfo BundleInfo::setComment(std::optional<std::string> comment) const {
  return carried(BundleInfo(id_, version_, status_, downloaded_, checksum_, link_, std::move(comment)));
}

// Copies the whole object, so unlike the setters above it needs no call to carried.
BundleInfo BundleInfo::setUnshownAutoDownload(bool value) const {
  BundleInfo next(*this);
  next.unshownAutoDownload_ = value;
  return next;
}

BundleInfo BundleInfo::setInstallSequence(std::uint64_t sequence) const {
  BundleInfo next(*this);
  next.installSequence_ = sequence;
  return next;
}

// The sequence decides when the two differ, so 0 comes before 3 whatever the dates say. On equal
// sequences the date texts are compared as strings, which follows time only while both share one
// format. Full ties give false both ways, as a strict ordering needs.
bool BundleInfo::isInstalledBefore(const BundleInfo& other) const {
  if (installSequence_ != other.installSequence_) return installSequence_ < other.installSequence_;
  return getDownloaded() < other.getDownloaded();
}

BundleInfo BundleInfo::setVerifiedKey(std::optional<std::string> fingerprint) const {
  BundleInfo next(*this);
  next.verifiedKey_ = std::move(fingerprint);
  return next;
}

// Copies the fields that the constructors do not take. A new field of that sort must be added
// here, or setters such as setStatus would silently reset it.
BundleInfo BundleInfo::carried(BundleInfo next) const {
  next.unshownAutoDownload_ = unshownAutoDownload_;
  next.installSequence_ = installSequence_;
  next.verifiedKey_ = verifiedKey_;
  return next;
}

// Goes through the getters, so builtin substitutions apply; link and comment appear only when set.
nlohmann::json BundleInfo::toJSON() const {
  nlohmann::json out = {{"id", getId()},
                        {"version", getVersion()},
                        {"downloaded", getDownloaded()},
                        {"checksum", getChecksum()},
                        {"status", getStatus()}};
  if (link_) out["link"] = *link_;
  if (comment_) out["comment"] = *comment_;
  return out;
}

std::string BundleInfo::toString() const {
  auto pair = [](const char* key, const std::string& value) { return "\"" + std::string(key) + "\": \"" + value + "\""; };
  return "{ " + pair("id", getId()) + ", " + pair("version", getVersion()) + ", " +
         pair("downloaded", getDownloaded()) + ", " + pair("checksum", getChecksum()) + ", " +
         pair("status", getStatus()) + "}";
}

// Writes the stored fields rather than the getters' answers, so an empty version stays empty
// instead of being saved as the builtin id.
nlohmann::ordered_json BundleInfo::encode() const {
  nlohmann::ordered_json out;
  out["downloaded"] = downloaded_;
  out["id"] = id_;
  out["version"] = version_;
  out["status"] = plainText(status_);
  out["checksum"] = checksum_;
  if (link_) out["link"] = *link_;
  if (comment_) out["comment"] = *comment_;
  // The mark and the sequence are left out when false or 0, which keeps records without them free
  // of extra keys.
  if (unshownAutoDownload_) out["unshownAutoDownload"] = true;
  if (installSequence_ > 0) out["installSequence"] = installSequence_;
  if (verifiedKey_) out["verifiedKey"] = *verifiedKey_;
  return out;
}

namespace {

// A null value is refused like any other non-string.
std::string requiredText(const nlohmann::ordered_json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end()) throw DecodingError(key, std::string("No value for key \"") + key + "\"");
  if (!found->is_string()) throw DecodingError(key, std::string("Expected a text for key \"") + key + "\"");
  return found->get<std::string>();
}

// Missing and null both mean absent, but a value of another type still throws rather than being
// dropped.
std::optional<std::string> optionalText(const nlohmann::ordered_json& json, const char* key) {
  auto found = json.find(key);
  if (found == json.end() || found->is_null()) return std::nullopt;
  if (!found->is_string()) throw DecodingError(key, std::string("Expected a text for key \"") + key + "\"");
  return found->get<std::string>();
}

}  // namespace

BundleInfo BundleInfo::decode(const nlohmann::ordered_json& json) {
  if (!json.is_object()) throw DecodingError("", "Expected a bundle record object");
  auto downloaded = requiredText(json, "downloaded");
  auto id = requiredText(json, "id");
  auto version = requiredText(json, "version");
  auto checksum = requiredText(json, "checksum");
  // Looked up apart from the texts because decodeBundleStatus takes the JSON value itself; a
  // missing key has to be caught before the iterator is dereferenced.
  auto status = json.find("status");
  if (status == json.end()) throw DecodingError("status", "No value for key \"status\"");
  BundleInfo decoded(Raw{}, std::move(downloaded), std::move(id), std::move(version), std::move(checksum),
                     decodeBundleStatus(*status), optionalText(json, "link"), optionalText(json, "comment"));
  // Only a true mark counts: a record written before the mark existed has none and is kept.
  const auto mark = json.find("unshownAutoDownload");
  decoded.unshownAutoDownload_ = mark != json.end() && mark->is_boolean() && mark->get<bool>();
  // A negative, fractional or text value is ignored without an error, and the field keeps its
  // initial value.
  if (const auto sequence = json.find("installSequence");
      sequence != json.end() && sequence->is_number_unsigned())
    decoded.installSequence_ = sequence->get<std::uint64_t>();
  // A key that is present but not a string, null included, becomes an empty text rather than no
  // value. The record thus stays distinct from one that never had a key, and encode writes the
  // empty text back.
  if (const auto key = json.find("verifiedKey"); key != json.end())
    decoded.verifiedKey_ = key->is_string() ? key->get<std::string>() : std::string();
  return decoded;
}

}  // namespace updater
