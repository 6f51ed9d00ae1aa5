// Turns a downloaded ZIP archive into an installed bundle folder.
//
// The archive is unpacked into a fresh "drovik_unzip_<10 characters>" folder in the library folder
// and then moved to <destination base>/<id>, lifting the content out of a single wrapping folder.
// Nothing is ever written outside the unpacking folder: every entry name is checked as text first,
// and then every output is opened relative to the unpacking folder one component at a time without
// following symbolic links, so a link that an earlier entry made (however it was aimed) is never
// followed. Link targets must be relative and free of ".."; an entry may not name the folder itself;
// a name used twice (apart from repeated folders) and a file where a folder is (or the other way
// round) are refused; so is an archive whose entries declare more bytes than the disk has free.
//
// Thread-safety: one unzipBundle call per object at a time; distinct objects are independent.
#pragma once

#include "updater/FileDescriptor.h"
#include "updater/Logger.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct zip;  // libzip's archive handle

namespace updater {

class BundleInstaller {
 public:
  static constexpr const char* TEMP_UNZIP_PREFIX = "drovik_unzip_";
  static constexpr std::size_t kEntryChunkSize = 16'384;

  // A regular file as installed: its path inside the bundle folder and the SHA-256 (lower-case
  // hexadecimal) of what was written.
  struct UnpackedFile {
    std::string path;
    std::string sha256;
  };

  struct Hooks {
    std::function<void(const std::string& action)> sendStats;  // a statistics action; may be empty
    std::function<void(int percent)> reportProgress;           // 75 to 81; may be empty
    // Each regular file as soon as it is complete, on the thread that wrote it (several at once),
    // as it will be installed: its path is relative to `bundleFolder`, the open folder that is
    // moved into place as the bundle's (the same for every file of one call). May be empty.
    std::function<void(const std::shared_ptr<const FileDescriptor>& bundleFolder, const UnpackedFile& file)>
        fileWritten;
  };

  // `libraryDir` holds the temporary unpacking folders.
  BundleInstaller(Logger& logger, std::filesystem::path libraryDir, Hooks hooks = {});

  // Unpacks `archive` and installs it as destinationBase/id, then removes the archive. Progress 75
  // is always reported first; with `notify` also 75 to 81 as entries are written. Throws
  // CustomError (cannotUnzip for a bad or hostile archive, cannotCreateDirectory, cannotUnflat,
  // cannotDeleteDirectory), DomainError "ZipError" for a reader error, or a file-system error. On a
  // failure while entries are written the unpacking folder is removed; after a failed move it is
  // left for the start-up clean-up. REQUIRES: `id` is a bundle id (checked: cannotUnzip otherwise).
  // Returns the regular files installed, in the archive's order, each hashed as it was written.
  std::vector<UnpackedFile> unzipBundle(const std::filesystem::path& archive, const std::string& id,
                                        const std::filesystem::path& destinationBase, bool notify);

  // resolveSecureText for an archive entry, with its statistics; throws cannotUnzip. `base` is the
  // unpacking folder as resolveSecurePath(folder, ".") writes it.
  std::string validateEntryPath(std::string_view entryPath, const std::string& base);
  // Creates the folder and its parents when nothing is at its path; throws cannotCreateDirectory.
  void ensureDirectory(const std::filesystem::path& folder);
  // Moves the unpacked tree to `destination`, which must not exist: its only child when that is a
  // real folder and there is no "index.html" beside it (returns true), else the tree itself.
  // Throws cannotUnflat.
  bool flattenBundleFolder(const std::filesystem::path& source, const std::filesystem::path& destination);

  int unzipPercent() const { return unzipPercent_; }

  // Threads that unpack entries besides the one reading the archive, for `entries` that can be
  // handed over holding `bytes` in all: one per 32 entries and one per 256 KiB, at most one per
  // processor (and 16); none for a small archive, which the reading thread unpacks alone.
  static unsigned unpackingThreadsFor(std::size_t entries, std::uint64_t bytes, unsigned processors);

 private:
  class Unpacking;
  struct PlannedEntry;
  // Extracts the claimed entries, on several threads for a large archive; throws the failure of
  // the earliest entry that failed. Returns each entry's SHA-256, by index (empty for all but files).
  std::vector<std::string> extractAll(::zip* handle, const Unpacking& unpacking, const std::vector<PlannedEntry>& planned,
                                      bool lifted, const std::shared_ptr<const FileDescriptor>& bundleFolder,
                                      bool notify);
  static std::string installedPath(const PlannedEntry& entry, bool lifted);
  void sendStats(const std::string& action) const;
  void report(int percent) const;
  void removeFolder(const std::filesystem::path& location);

  Logger& logger_;
  std::filesystem::path libraryDir_;
  Hooks hooks_;
  int unzipPercent_ = 0;
};

}  // namespace updater
