// The SHA-256 functions that need no provider: the library's generic digests look theirs up in
// a provider store that a process starts on first use (about a millisecond, which a fresh
// process's first download would wait for), and allocate a context for every checksum. These are
// the same block functions, without either.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "updater/crypto/Checksum.h"

#include "updater/ChunkBuffer.h"
#include "updater/crypto/RSAPublicKey.h"
#include "updater/FileDescriptor.h"
#include "updater/records/Text.h"

#include <platform/Hex.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace updater::CryptoCipher {
namespace fs = std::filesystem;

std::string toHex(const std::uint8_t* bytes, std::size_t size) { return platform::lowerHex(bytes, size); }

RunningChecksum::RunningChecksum() { SHA256_Init(&sha256_); }

void RunningChecksum::update(const void* data, std::size_t size) {
  if (size > 0) SHA256_Update(&sha256_, data, size);
}

std::string RunningChecksum::finish() {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256_Final(digest, &sha256_);
  return toHex(digest, sizeof digest);
}

std::string calcChecksum(const fs::path& file, Logger& log) {
  RunningChecksum checksum;
  FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    log.log(LogLevel::error, "Cannot open file for checksum calculation");
    log.log(LogLevel::debug, "Path: " + file.string() + ", Error: " + std::strerror(errno));
    return "";
  }
  auto chunk = ChunkBuffer::forFile(fd.get(), ChunkBuffer::kFileChunkSize);
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      log.log(LogLevel::error, "Error reading file during checksum");
      log.log(LogLevel::debug, std::string("Error: ") + std::strerror(errno));
      return "";
    }
    if (n == 0) break;
    checksum.update(chunk.data(), static_cast<std::size_t>(n));
  }
  if (!fd.close()) {
    log.log(LogLevel::error, "Error closing file during checksum");
    log.log(LogLevel::debug, std::string("Error: ") + std::strerror(errno));
  }
  return checksum.finish();
}

std::string detectChecksumAlgorithm(std::string_view checksum) {
  const std::size_t length = text::codePointCount(checksum);
  if (length == 0) return "empty";
  if (length == 64) return "SHA-256";
  if (length == 8) return "CRC32 (deprecated)";
  return "unknown (" + std::to_string(length) + " hex chars)";
}

void logChecksumInfo(const std::string& caption, const std::string& checksum, Logger& log) {
  const std::size_t length = text::codePointCount(checksum);
  // A signature is no checksum algorithm: what it means without a key was said when it arrived.
  if (isSignedChecksum(checksum)) {
    log.log(LogLevel::debug, caption + ": signed (length: " + std::to_string(length) + " chars)");
    return;
  }
  const std::string label = detectChecksumAlgorithm(checksum);
  log.log(LogLevel::debug, caption + ": " + label + " hex format (length: " + std::to_string(length) + " chars)");
  if (label.find("CRC32") != std::string::npos) {
    log.log(LogLevel::error, "CRC32 checksum detected - deprecated algorithm");
  } else if (label.find("unknown") != std::string::npos) {
    log.log(LogLevel::error, "Unknown checksum algorithm detected");
    log.log(LogLevel::debug, "Char count: " + std::to_string(length) + ", Expected: 64 (SHA-256)");
  }
}

std::optional<std::vector<std::uint8_t>> hexToData(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = platform::hexDigitValue(text[i]);
    const int low = platform::hexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return bytes;
}

}  // namespace updater::CryptoCipher
