/*
 * Settles which checksum a download must have and compares the computed one with it. The
 * constructor refuses an offer that lacks a needed checksum or cannot be decoded, so such a
 * refusal comes before checkArchive is ever reached. Archives are then compared with the stored
 * value, while files of a manifest get their expected hash one at a time from expectedFileHash.
 */
#include "updater/download/ChecksumVerdict.h"

#include "updater/CustomError.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/download/ChecksumRefusal.h"
#include "updater/records/ObjectSavableError.h"

#include <nlohmann/json.hpp>

namespace updater {
namespace {

const char* checksumFailed() { return ObjectSavableError::description(ObjectSavableError::Kind::checksum); }

}  // namespace

ChecksumVerdict::ChecksumVerdict(Kind kind, const Offer& offer, const std::string& publicKey, Logger& log)
    : publicKey_(publicKey), verifiedKey_(CryptoCipher::keyFingerprint(publicKey)), log_(log) {
  if (offer.checksum.empty()) {
    // With a key set, a checksum is needed for either kind. Without one, only an archive whose
    // offer demands it is refused.
    if (!publicKey_.empty()) {
      log_.error("Public key present but no checksum provided");
      throw ChecksumRefusal(ChecksumRefusal::Reason::missing, checksumFailed());
    }
    if (kind == Kind::archive && offer.requiredWithoutKey) {
      log_.error("No checksum was offered for the archive; it cannot be verified");
      throw ChecksumRefusal(ChecksumRefusal::Reason::missing, checksumFailed());
    }
    // No expected value is set here, and checkArchive then skips the comparison.
    return;
  }
  try {
    expected_ = CryptoCipher::decryptChecksum(offer.checksum, publicKey_, log_);
  } catch (const CustomError& failure) {
    // Only a CustomError becomes a refusal; other exceptions pass through unchanged.
    throw ChecksumRefusal(ChecksumRefusal::Reason::undecodable, failure.what());
  }
}

void ChecksumVerdict::checkArchive(const std::string& computed) const {
  CryptoCipher::logChecksumInfo("Bundle checksum", computed, log_);
  CryptoCipher::logChecksumInfo("Expected checksum", expected_, log_);
  // The comparison is of exact text, letter case included.
  if (!expected_.empty() && computed != expected_) {
    // A signed checksum with no key to check it was named in its own line when it arrived.
    if (!CryptoCipher::isSignedChecksum(expected_)) log_.error("Error checksum " + computed + " " + expected_);
    throw ChecksumRefusal(ChecksumRefusal::Reason::mismatch, checksumFailed());
  }
  log_.info("Good checksum " + computed + " " + expected_);
}

std::string ChecksumVerdict::expectedFileHash(const std::string& fileHash, const std::string& fileName, Logger& log) const {
  if (publicKey_.empty()) return fileHash;
  // A failed decryption is not caught here and reaches the caller. The name is quoted as JSON for
  // the message, which escapes control characters; invalid UTF-8 is replaced, because dump would
  // otherwise throw.
  return CryptoCipher::decryptChecksum(fileHash, publicKey_, log,
                                       "The file_hash of " + nlohmann::json(fileName).dump(-1, ' ', false,
                                                                                          nlohmann::json::error_handler_t::replace));
}

}  // namespace updater
