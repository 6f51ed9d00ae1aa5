// Why a download refused its bundle for what the offered checksum says of it: none was offered
// where one is needed, the public key recovers nothing from it, or the bytes are not the ones it
// names. By then nothing of the bundle is left: no folder, no record, no temporary file.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace updater {

class ChecksumRefusal : public std::runtime_error {
 public:
  enum class Reason { missing, undecodable, mismatch };

  // what(): "Checksum failed" for a missing or mismatched checksum; for an undecodable one, the
  // message of the decryption's error, which says what is wrong with the checksum.
  ChecksumRefusal(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}

  Reason reason() const { return reason_; }

 private:
  Reason reason_;
};

// True for a failure of a download, other than a ChecksumRefusal, that refuses the bundle for what
// its files' hashes or its session key say (a file whose hash does not match or that the key does
// not recover, a session key that decrypts nothing), as against one of the transfer, the service
// or the disk.
bool refusesTheBundle(const std::exception_ptr& failure);

}  // namespace updater
