// SHA-256 checksums of bundle files, in lower-case hexadecimal.
//
// Thread-safety: no shared state; a RunningChecksum is used by one writer at a time.
#pragma once

#include "updater/Logger.h"

#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::CryptoCipher {

inline constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// An incremental SHA-256: feed every chunk written, finish once.
class RunningChecksum {
 public:
  RunningChecksum();
  void update(const void* data, std::size_t size);
  // Lower-case hexadecimal digest. REQUIRES: called once.
  std::string finish();

 private:
  SHA256_CTX sha256_;
};

// SHA-256 of the file; the empty text when it cannot be opened or a read fails part way (a digest
// of part of the file must never pass for the file's).
std::string calcChecksum(const std::filesystem::path& file, Logger& log);
inline std::string finishRunningChecksum(RunningChecksum& checksum) { return checksum.finish(); }
// "empty", "SHA-256" (64 characters), "CRC32 (deprecated)" (8) or "unknown (<n> hex chars)".
std::string detectChecksumAlgorithm(std::string_view checksum);
// Advice for the log only; nothing is refused.
void logChecksumInfo(const std::string& caption, const std::string& checksum, Logger& log);
// Pairs of hexadecimal digits (either case); a trailing single character is ignored; nullopt when
// a pair is not hexadecimal.
std::optional<std::vector<std::uint8_t>> hexToData(std::string_view text);
// Lower-case hexadecimal of the bytes.
std::string toHex(const std::uint8_t* bytes, std::size_t size);

}  // namespace updater::CryptoCipher
