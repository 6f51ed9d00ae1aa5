#include "updater/download/DeltaCache.h"

#include "updater/FileDescriptor.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/install/SecurePathError.h"

#include <platform/Dispatch.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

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

bool readyToPopulate(const fs::path& bundleFolder, const ContentCache& cache, Logger& logger) {
  std::error_code ec;
  if (!fs::exists(bundleFolder, ec)) {
    logger.debug("Skip delta cache population: bundle dir missing");
    return false;
  }
  fs::create_directories(cache.cacheFolder(), ec);
  if (ec) {
    logger.debug("Skip delta cache population: failed to create cache dir");
    return false;
  }
  return true;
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
// folder to make) the general way does, by the paths.
void addSecondName(int fromFolder, const fs::path& from, int toFolder, const fs::path& to, const fs::path& fromPath,
                   const fs::path& toPath, Logger& logger) {
  if (::linkat(fromFolder, from.c_str(), toFolder, to.c_str(), 0) == 0 || errno == EEXIST) return;
  try {
    ContentCache::shareFileAtomically(fromPath, toPath);
  } catch (const std::exception&) {
    logger.debug("Delta cache copy failed: " + fromPath.string());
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
    addSecondName(AT_FDCWD, item, AT_FDCWD, cache.cacheFolder() / entry, item, cache.cacheFolder() / entry, logger);
  }
}

void DeltaCache::populateFromUnpacked(const fs::path& bundleFolder, const ContentCache& cache,
                                      const fs::path& builtinFolder,
                                      const std::vector<BundleInstaller::UnpackedFile>& files, Logger& logger) {
  if (!readyToPopulate(bundleFolder, cache, logger)) return;
  // Paths relative to open folders: the names are the installer's, already checked, and each look-up
  // walks three components instead of a dozen.
  const FileDescriptor bundle = openFolder(bundleFolder);
  const FileDescriptor entries = openFolder(cache.cacheFolder());
  const FileDescriptor builtin = openFolder(builtinFolder);  // none: nothing is a builtin copy
  if (!bundle || !entries) {
    logger.debug("Skip delta cache population: cannot open the bundle or the cache folder");
    return;
  }
  for (const auto& file : files) {
    if (file.sha256.empty() || file.path.empty() || isHiddenPath(file.path)) continue;
    struct stat info {};
    if (builtin && ::fstatat(builtin.get(), file.path.c_str(), &info, 0) == 0 && S_ISREG(info.st_mode) &&
        CryptoCipher::calcChecksum(builtinFolder / file.path, logger) == file.sha256)
      continue;
    const auto slash = file.path.rfind('/');
    const std::string entry = file.sha256 + "_" + file.path.substr(slash == std::string::npos ? 0 : slash + 1);
    addSecondName(bundle.get(), file.path, entries.get(), entry, bundleFolder / file.path, cache.cacheFolder() / entry,
                  logger);
  }
}

}  // namespace updater
