// The AES key and IV of one encrypted download, and the streaming decryption of a file with them.
#pragma once

#include "updater/Logger.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace updater {

struct AES128Key {
  static constexpr std::size_t kBlockSize = 16;
  static constexpr std::size_t kKeySize = 16;

  std::vector<std::uint8_t> initVector;  // 16 bytes
  Logger& logger;
  std::vector<std::uint8_t> aes128Key;   // 16 bytes

  // Decrypts `source` (AES-128-CBC, PKCS#7) into a temporary file beside `destination` and renames
  // it over `destination` once the plaintext is complete and not empty (the two may be the same
  // file). Reads and writes in chunks, so memory stays flat. Throws DomainError "AESDecryptError"
  // (a cipher failure, including a wrong key or padding), "Empty decrypted data" (code 7), or
  // std::filesystem::filesystem_error; `destination` is then unchanged and no temporary file stays.
  void decryptFileStream(const std::filesystem::path& source, const std::filesystem::path& destination) const;
};

namespace CryptoCipher {

// Decrypts the file in place with the AES key and IV of the session key "<IV b64>:<key b64>", the
// key recovered with the public key. Leaves the file as it is when the key or session key is
// missing, the session key is not two parts, or the key text does not start with the PKCS#1
// boundary. Throws CustomError cannotDecode; the file is then unchanged.
void decryptFile(const std::filesystem::path& file, const std::string& publicKey, const std::string& sessionKey,
                 Logger& log);

}  // namespace CryptoCipher
}  // namespace updater
