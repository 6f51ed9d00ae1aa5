// Adds the files of a freshly installed bundle to the content-hash cache (as second names of the
// same files where the file system allows, else as copies), so that a later file-by-file download
// can take them from there instead of fetching them.
//
// Thread-safety: the fills keep no state of their own (a Linker's rules are given with it). They
// only add entries that are missing, each appearing whole in one step, so they may overlap with
// downloads that read or write the cache.
#pragma once

#include "updater/FileDescriptor.h"
#include "updater/Logger.h"
#include "updater/download/ContentCache.h"
#include "download/ManifestLookupEntry.h"
#include "updater/install/BundleInstaller.h"
#include "updater/records/ManifestEntry.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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

  // Gives the files of an archive their cache entries while the rest of it is still being
  // unpacked, with what the installer knows of each (its installed path and its hash), so no folder
  // is walked and no file read again. The same entries as populateDeltaCache: none for a path with
  // a hidden component, for the builtin bundle's unchanged file at that path, or where the entry
  // is there already. Each entry is a change to the one cache folder, which takes them one at a
  // time anyway, so they are made in order on a thread of the linker's own.
  //
  // Thread-safety: add() from any number of threads; finish() or abandon() from one, once.
  class Linker {
   public:
    Linker(std::filesystem::path cacheFolder, std::filesystem::path builtinFolder, Logger& logger);
    ~Linker();  // abandon(), unless finished
    Linker(const Linker&) = delete;
    Linker& operator=(const Linker&) = delete;

    // The file at file.path in the open `bundleFolder`.
    void add(std::shared_ptr<const FileDescriptor> bundleFolder, BundleInstaller::UnpackedFile file);
    // Returns once every file added has its entry.
    void finish();
    // Drops what is still waiting and removes the entries this linker made.
    void abandon();

   private:
    struct Pending {
      std::shared_ptr<const FileDescriptor> bundleFolder;
      BundleInstaller::UnpackedFile file;
    };
    void run();
    void stop(bool abandoned);
    void link(const Pending& pending);

    static constexpr std::size_t kMaxPending = 8192;

    const std::filesystem::path cacheFolder_;
    const std::filesystem::path builtinFolder_;
    Logger& logger_;
    FileDescriptor cache_;    // none: the folder could not be made, and nothing is added
    FileDescriptor builtin_;  // none: no file is a builtin copy
    std::vector<std::string> made_;  // the linker thread's only
    std::mutex mutex_;               // guards what follows
    std::condition_variable wake_;  // a file added, or the end
    std::condition_variable room_;  // a file taken, or the end
    std::deque<Pending> pending_;
    bool closed_ = false;
    bool abandoned_ = false;
    std::thread thread_;
  };
};

}  // namespace updater
