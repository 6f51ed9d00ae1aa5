// Adds the files of a freshly installed bundle to the content-hash cache (as second names of the
// same files where the file system allows, else as copies), so that a later file-by-file download
// can take them from there instead of fetching them.
//
// Thread-safety: no state of its own. The fill only adds entries that are missing, each appearing
// whole in one step, so it may overlap with downloads that read or write the cache.
#pragma once

#include "updater/download/ContentCache.h"
#include "download/ManifestLookupEntry.h"
#include "updater/Logger.h"
#include "updater/install/BundleInstaller.h"
#include "updater/records/ManifestEntry.h"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updater {

class DeltaCache {
 public:
  DeltaCache() = delete;

  // Expected hashes by installed name (without ".br"); files without a name or a usable hash are
  // left out, and a later file replaces an earlier one of the same name.
  static std::map<std::string, ManifestLookupEntry> buildManifestLookup(
      const std::optional<std::vector<ManifestEntry>>& manifest, const std::string& sessionKey,
      const ContentCache& cache);

  // Adds "<hash>_<name>" to the cache for every regular file under `bundleFolder` (hidden items
  // and links skipped) whose hash is known from `lookup` or computed, unless the builtin bundle has
  // the same file at that name or the entry exists. Problems are logged at debug level only.
  static void populateDeltaCache(const std::filesystem::path& bundleFolder, const ContentCache& cache,
                                 const std::filesystem::path& builtinFolder,
                                 const std::map<std::string, ManifestLookupEntry>& lookup, Logger& logger);

  // The same for the files an archive install wrote, whose hashes it took, without walking the
  // folder: `files` are paths inside `bundleFolder`, and one with a hidden component is skipped as
  // the walk skips hidden items.
  static void populateFromUnpacked(const std::filesystem::path& bundleFolder, const ContentCache& cache,
                                   const std::filesystem::path& builtinFolder,
                                   const std::vector<BundleInstaller::UnpackedFile>& files, Logger& logger);
};

}  // namespace updater
