/*
 * Looks up a file's digest by path and reuses it while the modification time and size both match
 * the stored entry; otherwise sha256Hex reads the file and the entry is replaced. The lock is held
 * for the lookup and the store but not for the hashing, so two threads may hash the same file at
 * once, and the later store wins.
 */
#include "ChecksumCache.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <vector>

#include "ServedFolder.h"

namespace updateserver {
namespace {

namespace fs = std::filesystem;

// Lower-case hexadecimal SHA-256 of a file, read in chunks; empty when it cannot be read.
std::string sha256Hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(kChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail bit, yet gcount still holds its
    // bytes; testing the stream here instead would drop the file's tail.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string ChecksumCache::checksumOf(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  // Time and size are taken before the content is read. If the file changes during hashing, the
  // entry keeps the old stamp and the next call reads it again.
  auto time = fs::last_write_time(file, ec);
  auto size = fs::file_size(file, ec);
  if (ec) return {};
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(file.string());
    if (it != entries_.end() && it->second.time == time && it->second.size == size) return it->second.hex;
  }
  std::string hex = sha256Hex(file);  // outside the lock: large files take a while
  std::lock_guard lock(mutex_);
  entries_[file.string()] = {time, size, hex};
  return hex;
}

}  // namespace updateserver
