/*
 * Decrypts a downloaded file in place with AES-128-CBC, using a session key that arrives encrypted
 * with RSA. decryptFile splits the session key text into IV and key, recovers the AES key with the
 * public key, and hands both to decryptFileStream. That one streams the file through OpenSSL into
 * a temporary file, which replaces the destination only after the padding and size checks have
 * passed. Details of a failure go to the log, while callers of decryptFile get a single kind of
 * CustomError.
 */
#include "updater/crypto/AES128Key.h"

#include "updater/ChunkBuffer.h"
#include "updater/crypto/RSAPublicKey.h"
#include "updater/CustomError.h"
#include "updater/records/Text.h"
#include "updater/DomainError.h"
#include "updater/FileDescriptor.h"
#include "updater/TempFile.h"

#include <platform/Base64.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>

namespace updater {
namespace fs = std::filesystem;

namespace {

// Lets the unique_ptr release the context on every way out, including the throws in fail.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// Callers read the OpenSSL error code while building the arguments, before the queue is cleared
// here. Clearing keeps a stale error from being taken for the result of a later OpenSSL call on
// this thread.
[[noreturn]] void fail(Logger& logger, const char* logLine, long status) {
  if (logLine) logger.error(logLine);
  ERR_clear_error();
  throw DomainError("AESDecryptError", status, "AES decryption failed");
}

[[noreturn]] void failFile(Logger& log) {
  log.log(LogLevel::error, "File decryption failed");
  throw CustomError(CustomError::Kind::cannotDecode);
}

}  // namespace

// Source and destination may be the same path, since the source is read to its end before the
// commit. A throw before that leaves the destination as it was.
void AES128Key::decryptFileStream(const fs::path& source, const fs::path& destination) const {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
  // The sizes are tested before the init call because OpenSSL gets bare pointers and reads 16
  // bytes from each.
  if (!cipher || aes128Key.size() != kKeySize || initVector.size() != kBlockSize ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, aes128Key.data(), initVector.data()) != 1)
    fail(logger, "Failed to create AES cryptor", static_cast<long>(ERR_peek_last_error()));

  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw DomainError("AESDecryptError", 1, "Failed to open AES source");

  TempFile out = TempFile::beside(destination.parent_path(), "drovik-aes-", ".tmp");
  auto input = ChunkBuffer::forFile(in.get(), ChunkBuffer::kFileChunkSize);
  // One update can give out a block held back from the previous call on top of its own input,
  // hence the extra block of room.
  ChunkBuffer output(input.size() + kBlockSize);
  for (;;) {
    ssize_t n = ::read(in.get(), input.data(), input.size());
    // A signal interrupted the read before any data came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fs::filesystem_error("AES stream read failed", source, std::error_code(errno, std::generic_category()));
    int produced = 0;
    if (n == 0) {
      // Checks and strips the padding: a wrong key or a damaged file usually fails here.
      if (EVP_DecryptFinal_ex(cipher.get(), output.data(), &produced) != 1)
        fail(logger, "AES stream finalize failed", static_cast<long>(ERR_peek_last_error()));
      out.write(output.data(), static_cast<std::size_t>(produced));
      break;
    }
    if (EVP_DecryptUpdate(cipher.get(), output.data(), &produced, input.data(), static_cast<int>(n)) != 1)
      fail(logger, "AES stream update failed", static_cast<long>(ERR_peek_last_error()));
    out.write(output.data(), static_cast<std::size_t>(produced));
  }
  out.close();
  struct stat info {};
  if (::stat(out.path().c_str(), &info) != 0)
    throw fs::filesystem_error("Cannot read decrypted size", out.path(), std::error_code(errno, std::generic_category()));
  // A source of one block that is all padding decrypts without error to nothing. It is refused
  // before the commit.
  if (info.st_size == 0) throw DomainError("Empty decrypted data", 7, "Empty decrypted data");
  out.commit(destination);
}

namespace CryptoCipher {

void decryptFile(const fs::path& file, const std::string& publicKey, const std::string& sessionKey, Logger& log) {
  const auto colon = sessionKey.find(':');
  // The expected form is "iv:key" with exactly one colon. Text such as "a" or "a:b:c" counts as no
  // encryption, and the file is left untouched.
  if (publicKey.empty() || sessionKey.empty() || colon == std::string::npos ||
      sessionKey.find(':', colon + 1) != std::string::npos) {
    log.log(LogLevel::info, "Encryption not set, no public key or session, ignored");
    return;
  }
  // Either key form; any other text fails below (the file is never left encrypted for the unpacker).
  const auto key = loadRsaPublicKey(publicKey);
  if (!key) {
    log.log(LogLevel::error, "The public key is not a valid RSA Public key");
    failFile(log);
  }
  const std::string ivText = sessionKey.substr(0, colon);
  const std::string keyText = sessionKey.substr(colon + 1);
  const auto iv = platform::base64::decode(ivText, platform::base64::kStrict);
  if (!iv) {
    log.log(LogLevel::error, "Cannot decode sessionKey IV");
    log.log(LogLevel::debug, "IV value: " + text::escapedForLog(ivText));
    failFile(log);
  }
  if (iv->size() != AES128Key::kBlockSize) {
    log.log(LogLevel::error, "IV data has invalid length");
    log.log(LogLevel::debug, "Length: " + std::to_string(iv->size()) + ", Expected: 16");
    failFile(log);
  }
  const auto encryptedKey = platform::base64::decode(keyText, platform::base64::kStrict);
  if (!encryptedKey) {
    // The text is the AES key to anyone holding the public key, so only its size is logged.
    log.log(LogLevel::error, "Cannot decode sessionKey data");
    log.log(LogLevel::debug, "Key value: <" + std::to_string(keyText.size()) + " characters>");
    failFile(log);
  }
  const auto aesKey = rsaPublicDecrypt(*encryptedKey, *key);
  // A failed RSA step and a key of the wrong size are handled alike; the failed step is logged as
  // length 0.
  if (!aesKey || aesKey->size() != AES128Key::kKeySize) {
    log.log(LogLevel::error, "Decrypted session key has invalid length");
    log.log(LogLevel::debug, "Length: " + std::to_string(aesKey ? aesKey->size() : 0) + ", Expected: 16");
    failFile(log);
  }
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) failFile(log);
  // Caught here to get its own log line, as an empty input would otherwise fail later in the
  // padding check.
  if (info.st_size == 0) {
    log.log(LogLevel::error, "Encrypted file data is empty");
    failFile(log);
  }
  try {
    AES128Key{*iv, log, *aesKey}.decryptFileStream(file, file);
  } catch (const std::exception&) {
    failFile(log);
  }
}

}  // namespace CryptoCipher
}  // namespace updater
