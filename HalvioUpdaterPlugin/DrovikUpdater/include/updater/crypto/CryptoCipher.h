// Checksums and the public-key side of bundle verification.
//
// Every bundle file is verified by its SHA-256 in lower-case hexadecimal. With a public key
// configured, the update service sends that digest (and the AES key of an encrypted bundle)
// transformed with its private key; the operations here recover them with the public key.
//
// Thread-safety: every operation may run on any thread at once; the only shared state is the
// module logger, behind a mutex. A RunningChecksum is used by one writer at a time.
#pragma once

#include "updater/Logger.h"
#include "updater/crypto/ManualRSAPublicKey.h"
#include "updater/crypto/RSAPublicKey.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater {

class CryptoCipher {
 public:
  CryptoCipher() = delete;

  // Files are read and written in chunks of this size, so memory stays flat whatever their size.
  static constexpr std::size_t kChunkSize = 262'144;
  static constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

  // An incremental SHA-256: feed every chunk written, finish once.
  class RunningChecksum {
   public:
    RunningChecksum();
    void update(const void* data, std::size_t size);
    // Lower-case hexadecimal digest. REQUIRES: called once.
    std::string finish();

   private:
    struct Free {
      void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> sha256_;
  };

  // What configurePublicKey leaves on the core: the key text as given and the id sent as key_id.
  struct ConfiguredPublicKey {
    std::string publicKey;
    std::optional<std::string> keyId;
  };

  // The module logger; null (the default) logs nothing.
  static void setLogger(std::shared_ptr<Logger> logger);
  static std::shared_ptr<Logger> logger();

  // SHA-256 of the file; the empty text when it cannot be opened or a read fails part way (a
  // digest of part of the file must never pass for the file's).
  static std::string calcChecksum(const std::filesystem::path& file);
  static std::string finishRunningChecksum(RunningChecksum& checksum) { return checksum.finish(); }
  // "empty", "SHA-256" (64 characters), "CRC32 (deprecated)" (8) or "unknown (<n> hex chars)".
  static std::string detectChecksumAlgorithm(std::string_view checksum);
  // Advice for the log only; nothing is refused.
  static void logChecksumInfo(const std::string& caption, const std::string& checksum);
  // Pairs of hexadecimal digits (either case); a trailing single character is ignored; nullopt when
  // a pair is not hexadecimal.
  static std::optional<std::vector<std::uint8_t>> hexToData(std::string_view text);

  // With an empty key, the checksum unchanged. Otherwise the checksum (hexadecimal, or strict
  // Base64) must be one 256-byte block whose public-key transform carries valid block type 1
  // padding; returns the recovered bytes in lower-case hexadecimal. Throws CustomError cannotDecode.
  static std::string decryptChecksum(const std::string& checksum, const std::string& publicKey);

  // The first 20 characters of the key body (boundary lines, line breaks and spaces removed).
  static std::string calcKeyId(const std::string& publicKey);
  // nullopt only when the text without its boundaries is not strict Base64; DER that is not a
  // key sequence is taken whole as the modulus with exponent 65537.
  static std::optional<RSAPublicKey> loadRsaPublicKey(const std::string& text);
  static std::optional<ManualRSAPublicKey> parseDerRsaPublicKey(const std::vector<std::uint8_t>& der);
  // The public-key transform of the block with its block type 1 padding removed; nullopt when the
  // block is not below the modulus or the padding is not 00 01, at least eight FF, 00, and data.
  static std::optional<std::vector<std::uint8_t>> rsaPublicDecrypt(const std::vector<std::uint8_t>& block,
                                                                   const RSAPublicKey& key);
  // base^exponent mod modulus; 0 for a zero modulus, 1 for a zero exponent.
  static Bignum modPow(const BIGNUM& base, const BIGNUM& exponent, const BIGNUM& modulus);

  // Decrypts the file in place with the AES key and IV of the session key "<IV b64>:<key b64>".
  // Leaves the file as it is when the key or session key is missing, the session key is not two
  // parts, or the key text does not start with the PKCS#1 boundary. Throws CustomError cannotDecode;
  // the file is then unchanged.
  static void decryptFile(const std::filesystem::path& file, const std::string& publicKey,
                          const std::string& sessionKey);

  // The key as the core should keep it; an invalid key is kept too (logged to `logger`), so that
  // every later decryption fails instead of accepting unprotected bundles.
  static ConfiguredPublicKey configurePublicKey(const std::string& text, Logger* logger);
};

}  // namespace updater
