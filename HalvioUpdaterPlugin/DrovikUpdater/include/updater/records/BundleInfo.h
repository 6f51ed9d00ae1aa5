// One bundle as the engine knows it: id, version, download time, checksum, status and two optional
// free texts, and beside them what only the engine reads: its place in the order of installs and
// which public key verified it. Immutable: every set operation returns a new record, so records are
// shared freely between threads.
//
// Three outward forms: encode()/decode() (the JSON kept in the user defaults), toJSON() (the
// text-to-text dictionary handed to the page) and toString() (one line for log messages). The
// readers and the last two forms show the builtin bundle as "success" with the epoch download time
// and no checksum, and an empty version as "builtin"; encode() keeps the fields as they are.
#pragma once

#include "updater/records/BundleStatus.h"
#include "updater/records/IsoDateFormatter.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace updater {

class BundleInfo {
 public:
  static constexpr const char* ID_BUILTIN = "builtin";
  static constexpr const char* ID_UNKNOWN = "unknown";
  static constexpr const char* DOWNLOADED_BUILTIN = "1970-01-01T00:00:00.000Z";

  using TimePoint = IsoDateFormatter::TimePoint;

  // `downloaded` is stored without white space and line breaks at its ends.
  BundleInfo(std::string id, std::string version, BundleStatus status, const std::string& downloaded,
             std::string checksum, std::optional<std::string> link = std::nullopt,
             std::optional<std::string> comment = std::nullopt);
  // The download time formatted by the shared ISO-8601 formatter.
  BundleInfo(std::string id, std::string version, BundleStatus status, TimePoint downloaded, std::string checksum,
             std::optional<std::string> link = std::nullopt, std::optional<std::string> comment = std::nullopt);
  BundleInfo() = delete;

  bool isBuiltin() const;
  bool isUnknown() const;
  bool isErrorStatus() const;
  bool isDeleted() const;
  bool isDeleting() const;
  // Still downloading, or downloaded and not yet judged by its checksum: nothing may activate it.
  bool isDownloading() const;
  // Not builtin, a real download time, and not being or already deleted.
  bool isDownloaded() const;

  std::string getId() const;
  // "builtin" when the version is empty.
  std::string getVersion() const;
  std::string getDownloaded() const;
  std::string getChecksum() const;
  // The plain status text; "success" for the builtin bundle whatever is stored.
  std::string getStatus() const;
  const std::optional<std::string>& getLink() const { return link_; }
  const std::optional<std::string>& getComment() const { return comment_; }
  // An automatic run downloaded it, and it has not been current since: once a bundle installed
  // after it is current, it is retired like a previous bundle (BundleStore). Records without the
  // mark, the page's downloads and all older ones, never are.
  bool isUnshownAutoDownload() const { return unshownAutoDownload_; }

  [[nodiscard]] BundleInfo setId(std::string id) const;
  [[nodiscard]] BundleInfo setVersion(std::string version) const;
  [[nodiscard]] BundleInfo setChecksum(std::string checksum) const;
  [[nodiscard]] BundleInfo setDownloaded(TimePoint downloaded) const;
  // Reads the text tolerantly; throws DecodingError("Invalid bundle status") when it names no status.
  [[nodiscard]] BundleInfo setStatus(const std::string& status) const;
  [[nodiscard]] BundleInfo setLink(std::optional<std::string> link) const;
  [[nodiscard]] BundleInfo setComment(std::optional<std::string> comment) const;
  [[nodiscard]] BundleInfo setUnshownAutoDownload(bool value) const;

  // Where the store put the record in the order of installs: 1 for the first one it stored, higher
  // for each later one. 0 for a record stored before the store kept the order. The download time is
  // a wall-clock text that a clock set wrong can put anywhere; this order cannot be.
  std::uint64_t installSequence() const { return installSequence_; }
  [[nodiscard]] BundleInfo setInstallSequence(std::uint64_t sequence) const;
  // Whether this bundle was installed before `other`: by the order of installs, and between two
  // records stored before it was kept (both 0), by their download times as they read. Every record
  // of the order comes after those.
  bool isInstalledBefore(const BundleInfo& other) const;

  // The fingerprint of the public key that verified the bundle when it was installed
  // (CryptoCipher::keyFingerprint); the empty text when no key did (none was configured). Absent
  // for a record stored before records said so.
  const std::optional<std::string>& verifiedKey() const { return verifiedKey_; }
  [[nodiscard]] BundleInfo setVerifiedKey(std::optional<std::string> fingerprint) const;

  // {"id", "version", "downloaded", "checksum", "status"} through the readers, plus "link" and
  // "comment" when set (also when empty).
  nlohmann::json toJSON() const;
  // { "id": "...", "version": "...", "downloaded": "...", "checksum": "...", "status": "..."}
  std::string toString() const;

  // True when both read the same version; records are not otherwise compared.
  bool hasSameVersion(const BundleInfo& other) const { return getVersion() == other.getVersion(); }

  // The stored form: "downloaded", "id", "version", "status", "checksum", then "link" and "comment"
  // when present, "unshownAutoDownload" (true) when marked, "installSequence" when not 0 and
  // "verifiedKey" when known; fields as they are. The page sees none of the last three.
  nlohmann::ordered_json encode() const;
  // Requires the four texts and a readable status; throws DecodingError. `downloaded` is kept as read.
  // The engine's own fields are optional, so that every record stored before them reads; one of the
  // wrong type reads as the least it can claim (no place in the order, verified by no key).
  static BundleInfo decode(const nlohmann::ordered_json& json);

 private:
  struct Raw {};
  BundleInfo(Raw, std::string downloaded, std::string id, std::string version, std::string checksum,
             BundleStatus status, std::optional<std::string> link, std::optional<std::string> comment);

  std::string downloaded_;
  std::string id_;
  std::string version_;
  std::string checksum_;
  BundleStatus status_;
  std::optional<std::string> link_;
  std::optional<std::string> comment_;
  bool unshownAutoDownload_ = false;
  std::uint64_t installSequence_ = 0;
  std::optional<std::string> verifiedKey_;

  // `next` with this record's engine fields (the mark, the order, the verifying key): every setter
  // keeps them.
  BundleInfo carried(BundleInfo next) const;
};

}  // namespace updater
