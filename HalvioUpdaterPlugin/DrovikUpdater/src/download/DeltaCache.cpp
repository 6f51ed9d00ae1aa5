#include "updater/download/DeltaCache.h"

#include "updater/FileDescriptor.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/install/SecurePathError.h"

#include <platform/Boundary.h>
#include <platform/Dispatch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

namespace updater {
namespace fs = std::filesystem;

namespace {

// The name may come from a manifest, so it is resolved inside the builtin folder first.
bool isBuiltinCopy(const fs::path& builtinFolder, const std::string& name, const std::string& hash, Logger& log) {
  try {
    const fs::path builtin = resolveSecurePath(builtinFolder, name);
    std::error_code ec;
    return fs::is_regular_file(builtin, ec) && CryptoCipher::calcChecksum(builtin, log) == hash;
  } catch (const SecurePathError&) {
    return false;
  }
}

bool makeCacheFolder(const fs::path& folder, Logger& logger) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) logger.debug("Skip delta cache population: failed to create cache dir");
  return !ec;
}

bool readyToPopulate(const fs::path& bundleFolder, const ContentCache& cache, Logger& logger) {
  std::error_code ec;
  if (!fs::exists(bundleFolder, ec)) {
    logger.debug("Skip delta cache population: bundle dir missing");
    return false;
  }
  return makeCacheFolder(cache.cacheFolder(), logger);
}

FileDescriptor openFolder(const fs::path& folder) {
  return FileDescriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

bool isHiddenPath(std::string_view path) {
  for (std::size_t start = 0; start < path.size();) {
    if (path[start] == '.') return true;
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// The bundle's file `from` (in folder `fromFolder`, or absolute with AT_FDCWD) under a second name
// `to` in the cache; an entry already there stays. What the link cannot do (another file system, a
// folder to make) the general way does, by the paths that `paths()` gives (made only then).
// Returns whether the entry was made.
template <typename Paths>
bool addSecondName(int fromFolder, const char* from, int toFolder, const char* to, Paths paths, Logger& logger) {
  if (::linkat(fromFolder, from, toFolder, to, 0) == 0) return true;
  if (errno == EEXIST) return false;
  const auto [fromPath, toPath] = paths();
  try {
    ContentCache::shareFileAtomically(fromPath, toPath);
    return true;
  } catch (const std::exception&) {
    logger.debug("Delta cache copy failed: " + fromPath.string());
    return false;
  }
}

}  // namespace

std::map<std::string, ManifestLookupEntry> DeltaCache::buildManifestLookup(
    const std::optional<std::vector<ManifestEntry>>& manifest, const std::string& sessionKey,
    const ContentCache& cache) {
  std::map<std::string, ManifestLookupEntry> lookup;
  if (!manifest) return lookup;
  for (const auto& file : *manifest) {
    if (!file.file_name) continue;
    auto hash = cache.decryptedManifestHash(file.file_name, file.file_hash, sessionKey);
    if (!hash) continue;
    std::string key = *file.file_name;
    if (key.ends_with(".br")) key.resize(key.size() - 3);
    lookup[key] = ManifestLookupEntry{std::move(*hash), *file.file_name};
  }
  return lookup;
}

void DeltaCache::populateDeltaCache(const fs::path& bundleFolder, const ContentCache& cache,
                                    const fs::path& builtinFolder,
                                    const std::map<std::string, ManifestLookupEntry>& lookup, Logger& logger) {
  if (!readyToPopulate(bundleFolder, cache, logger)) return;
  std::error_code ec;
  const std::string prefix = bundleFolder.string() + "/";
  fs::recursive_directory_iterator it(bundleFolder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& item = it->path();
    if (item.filename().string().starts_with('.')) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // Only regular files: a link's target is either another entry or nothing the cache needs.
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || it->is_symlink(typeError)) continue;
    const std::string relative = item.string().substr(prefix.size());
    std::string hash;
    std::string lookupName = relative;
    if (auto found = lookup.find(relative); found != lookup.end()) {
      hash = found->second.hash;
      lookupName = found->second.originalFileName;
    } else {
      hash = CryptoCipher::calcChecksum(item, logger);
    }
    if (hash.empty()) continue;
    if (isBuiltinCopy(builtinFolder, lookupName, hash, logger)) continue;
    const std::string entry = hash + "_" + item.filename().string();
    const fs::path entryPath = cache.cacheFolder() / entry;
    addSecondName(AT_FDCWD, item.c_str(), AT_FDCWD, entryPath.c_str(), [&] { return std::pair(item, entryPath); }, logger);
  }
}

DeltaCache::Linker::Linker(fs::path cacheFolder, fs::path builtinFolder, Logger& logger)
    : cacheFolder_(std::move(cacheFolder)), builtinFolder_(std::move(builtinFolder)), logger_(logger) {
  if (makeCacheFolder(cacheFolder_, logger_)) cache_ = openFolder(cacheFolder_);
  builtin_ = openFolder(builtinFolder_);
  // What escapes the thread closes the linker, so that adders waiting for room go on.
  thread_ = std::thread([this] {
    platform::atBoundary("the cache linker's thread", [&] { run(); },
                         [&](const std::string&) {
                           std::lock_guard lock(mutex_);
                           closed_ = true;
                           room_.notify_all();
                         });
  });
}

DeltaCache::Linker::~Linker() {
  if (thread_.joinable()) abandon();
}

void DeltaCache::Linker::add(std::shared_ptr<const FileDescriptor> bundleFolder, BundleInstaller::UnpackedFile file) {
  {
    // A linker that falls behind holds back the unpacking rather than a copy of every entry.
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return closed_ || pending_.size() < kMaxPending; });
    if (closed_) return;
    pending_.push_back({std::move(bundleFolder), std::move(file)});
  }
  wake_.notify_one();
}

void DeltaCache::Linker::finish() { stop(false); }

void DeltaCache::Linker::abandon() {
  stop(true);
  for (const auto& name : made_) ::unlinkat(cache_.get(), name.c_str(), 0);
  made_.clear();
}

void DeltaCache::Linker::stop(bool abandoned) {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    abandoned_ = abandoned;
  }
  wake_.notify_one();
  room_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeltaCache::Linker::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return closed_ || !pending_.empty(); });
    if (abandoned_ || pending_.empty()) return;
    const Pending next = std::move(pending_.front());
    pending_.pop_front();
    lock.unlock();
    room_.notify_one();
    // An entry that cannot be linked is only a cache entry fewer.
    platform::atBoundary("the cache linker", [&] { link(next); });
    lock.lock();
  }
}

void DeltaCache::Linker::link(const Pending& pending) {
  const std::string& path = pending.file.path;
  const std::string& sha256 = pending.file.sha256;
  if (!cache_ || sha256.empty() || path.empty() || isHiddenPath(path)) return;
  struct stat info {};
  if (builtin_ && ::fstatat(builtin_.get(), path.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) &&
      CryptoCipher::calcChecksum(builtinFolder_ / path, logger_) == sha256)
    return;
  const auto slash = path.rfind('/');
  std::string entry = sha256 + "_" + path.substr(slash == std::string::npos ? 0 : slash + 1);
  const int bundle = pending.bundleFolder->get();
  // The general way goes by paths; the folder's own stays valid while the bundle is moved.
  const auto paths = [&] {
    return std::pair(fs::path("/proc/self/fd/" + std::to_string(bundle) + "/" + path), cacheFolder_ / entry);
  };
  if (addSecondName(bundle, path.c_str(), cache_.get(), entry.c_str(), paths, logger_)) made_.push_back(std::move(entry));
}

}  // namespace updater
