#include "updater/download/ContentCache.h"

#include "updater/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/install/SecurePathError.h"
#include "updater/FileDescriptor.h"
#include "updater/TempFile.h"
#include "updater/records/Text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <vector>

namespace updater {
namespace fs = std::filesystem;

namespace {

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isHexOfLength(std::string_view text, std::size_t length) {
  return text.size() == length && std::all_of(text.begin(), text.end(), isHexDigit);
}

std::string sha256Prefix(std::string_view text) {
  CryptoCipher::RunningChecksum checksum;
  checksum.update(text.data(), text.size());
  return checksum.finish().substr(0, 16);
}

std::size_t nameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

std::string withoutBr(std::string name) {
  if (name.ends_with(".br")) name.resize(name.size() - 3);
  return name;
}

}  // namespace

ContentCache::ContentCache(fs::path cacheFolder, fs::path builtinFolder, std::string publicKey, Logger& logger)
    : cacheFolder_(std::move(cacheFolder)),
      builtinFolder_(std::move(builtinFolder)),
      publicKey_(std::move(publicKey)),
      logger_(logger) {}

fs::path ContentCache::partialFileURL(const fs::path& cacheFolder, const std::string& hash, const std::string& fileName) {
  const std::string hashKey = isHexOfLength(hash, 64) ? hash : sha256Prefix(hash + "|" + fileName);
  return cacheFolder / ("partial_" + hashKey + "_" + sha256Prefix(fileName) + ".tmp");
}

std::string ContentCache::lastPathComponent(std::string_view fileName) {
  while (fileName.size() > 1 && fileName.ends_with('/')) fileName.remove_suffix(1);
  const auto slash = fileName.rfind('/');
  return std::string(slash == std::string_view::npos ? fileName : fileName.substr(slash + 1));
}

bool ContentCache::qualifiesForCacheName(std::string_view hash) { return isHexOfLength(hash, 64) || isHexOfLength(hash, 8); }

std::pair<std::optional<fs::path>, std::optional<fs::path>> ContentCache::cacheCandidates(
    const std::string& hash, const std::string& fileName) const {
  if (!qualifiesForCacheName(hash)) return {};
  const std::string name = lastPathComponent(fileName);
  std::optional<fs::path> second;
  if (fileName.ends_with(".br")) second = cacheFolder_ / (hash + "_" + name);
  return {cacheFolder_ / (hash + "_" + withoutBr(name)), second};
}

void ContentCache::cleanupStalePartialDownloads() const { scan(nullptr); }

void ContentCache::takeInventory() {
  std::vector<std::size_t> names;
  if (!scan(&names)) return;  // a listing cut short rules nothing out
  std::sort(names.begin(), names.end());
  inventory_ = std::move(names);
}

bool ContentCache::mayHold(const fs::path& location) const {
  if (!inventory_) return true;
  // Only a name directly in the cache folder, as cacheFolder_ / name spells it, is ruled on: the
  // folder's text, a separator, and a name without one. Asked for every file, so no path is built.
  const std::string& folder = cacheFolder_.native();
  const std::string_view path = location.native();
  if (path.size() <= folder.size() + 1 || !path.starts_with(folder) || path[folder.size()] != '/') return true;
  const std::string_view name = path.substr(folder.size() + 1);
  if (name.find('/') != std::string_view::npos) return true;
  return std::binary_search(inventory_->begin(), inventory_->end(), nameKey(name));
}

bool ContentCache::scan(std::vector<std::size_t>* names) const {
  const auto cutOff = fs::file_time_type::clock::now() - std::chrono::seconds(3600);
  std::error_code ec;
  for (fs::directory_iterator it(cacheFolder_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with('.') && name.starts_with("partial_") && name.ends_with(".tmp")) {
      std::error_code timeError;
      const auto modified = fs::last_write_time(it->path(), timeError);
      if (timeError || modified < cutOff) {
        std::error_code ignored;
        if (fs::remove(it->path(), ignored)) continue;
      }
    }
    if (names) names->push_back(nameKey(name));
  }
  return !ec;
}

bool ContentCache::isUsableCachedFile(const fs::path& location, const std::string& hash) {
  if (!isHexOfLength(hash, 64)) return false;
  struct stat info {};
  if (::stat(location.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size > 0) return true;
  return text::lowercased(hash) == CryptoCipher::kEmptySha256;
}

bool ContentCache::copyFromCacheIfUsable(const fs::path& cacheLocation, const fs::path& destination,
                                         const std::string& hash) const {
  if (!mayHold(cacheLocation) || !isUsableCachedFile(cacheLocation, hash)) return false;
  // The engine made the entry, but the disk is not to be trusted: its bytes are hashed again
  // before they become a bundle's file, and an entry that no longer has its name's hash goes.
  if (CryptoCipher::calcChecksum(cacheLocation, logger_) != text::lowercased(hash)) {
    logger_.warn("Cache entry does not match its hash, removed: " + cacheLocation.filename().string());
    std::error_code ignored;
    fs::remove(cacheLocation, ignored);
    return false;
  }
  try {
    shareFileAtomically(cacheLocation, destination);
    return true;
  } catch (const std::exception& error) {
    logger_.debug(std::string("Cache copy failed (likely OS eviction): ") + error.what());
    return false;
  }
}

std::optional<std::string> ContentCache::decryptedManifestHash(const std::optional<std::string>& fileName,
                                                               const std::optional<std::string>& fileHash,
                                                               const std::string& sessionKey) const {
  if (!fileHash || fileHash->empty()) return std::nullopt;
  // With a key every manifest hash is signed, with or without a session key.
  if (publicKey_.empty()) return fileHash;
  try {
    return CryptoCipher::decryptChecksum(*fileHash, publicKey_, logger_);
  } catch (const std::exception& error) {
    logger_.error("Checksum decryption failed while checking missing manifest files");
    logger_.debug("File: " + text::escapedForLog(fileName.value_or("unknown")) + ", Error: " + error.what());
    return std::nullopt;
  }
}

bool ContentCache::isManifestFileReusable(const std::optional<std::string>& fileName,
                                          const std::optional<std::string>& fileHash,
                                          const std::string& sessionKey) const {
  if (!fileName) return false;
  const auto hash = decryptedManifestHash(fileName, fileHash, sessionKey);
  if (!hash) return false;
  fs::path builtin;
  try {
    builtin = resolveSecurePath(builtinFolder_, *fileName);
  } catch (const SecurePathError&) {
    return false;
  }
  std::error_code ec;
  if (fs::exists(builtin, ec) && CryptoCipher::calcChecksum(builtin, logger_) == *hash) return true;
  const auto [first, second] = cacheCandidates(*hash, *fileName);
  if (first && isUsableCachedFile(*first, *hash)) return true;
  return second && isUsableCachedFile(*second, *hash);
}

void ContentCache::copyFileAtomically(const fs::path& source, const fs::path& destination) {
  fs::create_directories(destination.parent_path());
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) throw fs::filesystem_error("Cannot open file", source, std::error_code(errno, std::generic_category()));
  TempFile out = TempFile::beside(destination.parent_path(), destination.filename().string() + ".", ".tmp");
  // The kernel copies without a round trip through our memory; a file system that cannot takes the
  // plain read and write loop from where it stopped.
  for (;;) {
    const ssize_t n = ::copy_file_range(in.get(), nullptr, out.fd(), nullptr, ChunkBuffer::kFileChunkSize, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      throw fs::filesystem_error("Cannot copy file", source, destination, std::error_code(errno, std::generic_category()));
    auto chunk = ChunkBuffer::forFile(in.get(), ChunkBuffer::kFileChunkSize);
    for (;;) {
      const ssize_t r = ::read(in.get(), chunk.data(), chunk.size());
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) throw fs::filesystem_error("Cannot read file", source, std::error_code(errno, std::generic_category()));
      if (r == 0) break;
      out.write(chunk.data(), static_cast<std::size_t>(r));
    }
    break;
  }
  out.commit(destination);
}

void ContentCache::moveFile(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw fs::filesystem_error("Cannot move file", from, to, ec);
  copyFileAtomically(from, to);
  fs::remove(from, ec);
}

void ContentCache::shareFileAtomically(const fs::path& source, const fs::path& destination) {
  const auto link = [&](const fs::path& name) { return ::link(source.c_str(), name.c_str()) == 0 ? 0 : errno; };
  int failure = link(destination);
  if (failure == 0) return;
  std::error_code ec;
  if (failure == ENOENT && !fs::exists(destination.parent_path(), ec)) {
    fs::create_directories(destination.parent_path());
    if ((failure = link(destination)) == 0) return;
  }
  if (failure == EEXIST) {
    const fs::path temporary =
        destination.parent_path() / (destination.filename().string() + "." + TempFile::uuidText() + ".tmp");
    if ((failure = link(temporary)) == 0) {
      if (::rename(temporary.c_str(), destination.c_str()) == 0) {
        // A rename between two links to one file (the destination already shares the source)
        // changes nothing and leaves the temporary name behind.
        ::unlink(temporary.c_str());
        return;
      }
      failure = errno;
      ::unlink(temporary.c_str());
      throw fs::filesystem_error("Cannot replace file", temporary, destination,
                                 std::error_code(failure, std::generic_category()));
    }
  }
  if (failure == ENOENT)
    throw fs::filesystem_error("Cannot link file", source, std::error_code(failure, std::generic_category()));
  // Another file system, or one without links (or too many of them): a copy holds the same bytes.
  copyFileAtomically(source, destination);
}

void ContentCache::copyFileReplacing(const fs::path& source, const fs::path& destination) {
  // The rename in copyFileAtomically replaces a file or link in one step, so no reader ever finds
  // the destination missing or half written.
  copyFileAtomically(source, destination);
}

bool ContentCache::placeVerifiedFile(const fs::path& verified, const fs::path& destination,
                                     const std::optional<fs::path>& cacheEntry) {
  // Renames stay inside one folder and links are cheap: the cache is one folder that every file of
  // a download passes through, and each change to a folder waits for the one before.
  if (verified == destination) {
    if (cacheEntry) shareFileAtomically(destination, *cacheEntry);
    return false;
  }
  if (verified.parent_path() == destination.parent_path()) {
    moveFile(verified, destination);
    if (cacheEntry) shareFileAtomically(destination, *cacheEntry);
    return true;
  }
  if (cacheEntry) {
    moveFile(verified, *cacheEntry);
    shareFileAtomically(*cacheEntry, destination);
    return true;
  }
  shareFileAtomically(verified, destination);
  return false;
}

}  // namespace updater
