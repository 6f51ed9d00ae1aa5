// Signs checksums the way a service holding the private key sends them: the RSA private-key
// transform of the 32 digest bytes with PKCS#1 v1.5 block type 1 padding (no DigestInfo), written
// as 512 lower-case hexadecimal digits. The engine recovers the digest from it with the public key.
// An archive's "checksum" and a manifest file's "file_hash" take the same form.
//
// Thread-safety: sign() may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace updateserver {

class ChecksumSigner {
 public:
  // Throws std::runtime_error when `privateKeyPem` holds no RSA private key.
  explicit ChecksumSigner(const std::string& privateKeyPem);
  ~ChecksumSigner();
  ChecksumSigner(const ChecksumSigner&) = delete;
  ChecksumSigner& operator=(const ChecksumSigner&) = delete;

  // The signed form of a lower-case hexadecimal SHA-256; any other text (empty: no file) comes
  // back as it is. The padding is deterministic, so each digest is signed once.
  std::string sign(const std::string& hexDigest);

 private:
  struct Key;
  std::unique_ptr<Key> key_;
  std::mutex mutex_;  // guards signed_ and the key's use
  std::map<std::string, std::string> signed_;
};

}  // namespace updateserver
