// The one rule by which a downloaded bundle may become activatable. With a public key configured,
// only what the key signed: an archive whose SHA-256 is the digest the key recovers from the
// offered checksum, a manifest whose every file hash the key recovers (the file's own SHA-256
// is then compared as each file arrives). Without a key, what matches the checksum offered, and
// an archive offered without one only where the caller accepts that.
//
// A verdict is made before the first byte is fetched (the offer alone can already be refused) and
// completed when the last byte of an archive has arrived, before anything is unpacked. The
// downloads keep a bundle "downloading", which nothing activates, until it has passed.
//
// Thread-safety: a verdict is immutable once made.
#pragma once

#include "updater/Logger.h"

#include <string>

namespace updater {

class ChecksumVerdict {
 public:
  // What a bundle is offered with.
  struct Offer {
    // The checksum as the service or the page sent it: a plain SHA-256, or, with a public key,
    // the service's private-key transform of the digest (hexadecimal or Base64).
    std::string checksum;
    // Whether an archive offered without a checksum is refused even when no key is configured
    // (what the engine downloads by itself or for a preview it must be able to verify).
    bool requiredWithoutKey = false;
  };
  enum class Kind { archive, manifest };

  // Judges the offer. Throws ChecksumRefusal `missing` when a checksum is needed and none was
  // offered (with a public key, for every bundle: the key must vouch for it), `undecodable` when
  // the key does not recover one from it. Logs why.
  ChecksumVerdict(Kind kind, const Offer& offer, const std::string& publicKey, Logger& log);

  // Completes the verdict on an archive from the SHA-256 of its bytes as they will be unpacked.
  // Throws ChecksumRefusal `mismatch` unless it is the expected one; an archive offered without a
  // checksum (and allowed so) passes unchecked. Logs both checksums and the verdict.
  void checkArchive(const std::string& computed) const;

  // The SHA-256 a manifest file must have, from its "file_hash": with a public key, what the key
  // recovers from it (whether or not the bundle has a session key), else the text as sent. Throws
  // CustomError cannotDecode for a hash the key does not recover (a plain one included), naming
  // the file it is the hash of. `log` takes the key's lines for this hash.
  std::string expectedFileHash(const std::string& fileHash, const std::string& fileName, Logger& log) const;

  bool hasPublicKey() const { return !publicKey_.empty(); }
  // What a bundle that passed this verdict records as its verifying key
  // (BundleInfo::verifiedKey): the key's fingerprint, or the empty text without a key.
  const std::string& verifiedKey() const { return verifiedKey_; }

 private:
  const std::string publicKey_;
  const std::string verifiedKey_;
  Logger& log_;
  std::string expected_;  // recovered from the offer; empty when none was offered
};

}  // namespace updater
