#include "updater/crypto/AES128Key.h"

#include "crypto/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/install/DomainError.h"
#include "install/FileDescriptor.h"
#include "updater/install/TempFile.h"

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

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

[[noreturn]] void fail(const std::shared_ptr<Logger>& logger, const char* logLine, long status) {
  if (logger && logLine) logger->error(logLine);
  ERR_clear_error();
  throw DomainError("AESDecryptError", status, "AES decryption failed");
}

}  // namespace

void AES128Key::decryptFileStream(const fs::path& source, const fs::path& destination) const {
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> cipher(EVP_CIPHER_CTX_new());
  if (!cipher || aes128Key.size() != kKeySize || initVector.size() != kBlockSize ||
      EVP_DecryptInit_ex(cipher.get(), EVP_aes_128_cbc(), nullptr, aes128Key.data(), initVector.data()) != 1)
    fail(logger, "Failed to create AES cryptor", static_cast<long>(ERR_peek_last_error()));

  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw DomainError("AESDecryptError", 1, "Failed to open AES source");

  TempFile out = TempFile::beside(destination.parent_path(), "drovik-aes-", ".tmp");
  auto input = ChunkBuffer::forFile(in.get(), CryptoCipher::kChunkSize);
  ChunkBuffer output(input.size() + kBlockSize);
  for (;;) {
    ssize_t n = ::read(in.get(), input.data(), input.size());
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
  if (info.st_size == 0) throw DomainError("Empty decrypted data", 7, "Empty decrypted data");
  out.commit(destination);
}

}  // namespace updater
