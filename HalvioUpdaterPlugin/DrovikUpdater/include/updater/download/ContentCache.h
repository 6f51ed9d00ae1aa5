// The content-hash cache: a flat folder of verified files named "<sha256>_<file name>", filled by
// manifest downloads and installed archives, so that later bundles copy unchanged files instead of
// fetching them. It also holds the resumable partial files of manifest downloads.
//
// An entry is found by its name and size (it is only ever written whole, by copyFileAtomically or
// shareFileAtomically), and its bytes are hashed again before it is reused. The system may empty
// the folder at any time; nothing relies on an entry staying.
//
// Entries and the files of installed bundles are only ever replaced whole, never written in place,
// so an entry and a bundle file with the same content may be one file under two names (a hard
// link): reusing an entry then costs no copy, and neither name changes when the other is removed.
//
// Thread-safety: every operation may run on many threads at once; takeInventory() runs before an
// object is shared.
#pragma once

#include "updater/Logger.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace updater {

class ContentCache {
 public:
  // `builtinFolder` is the application's own bundle ("public"); `publicKey` is the configured key
  // (empty: manifest hashes arrive in clear).
  ContentCache(std::filesystem::path cacheFolder, std::filesystem::path builtinFolder, std::string publicKey,
               Logger& logger);

  const std::filesystem::path& cacheFolder() const { return cacheFolder_; }

  // "partial_<hash key>_<name key>.tmp": the hash itself when it is 64 hexadecimal digits, else 16
  // hexadecimal digits of SHA-256(hash + "|" + name); the name key is 16 of SHA-256(name).
  static std::filesystem::path partialFileURL(const std::filesystem::path& cacheFolder, const std::string& hash,
                                              const std::string& fileName);
  // The last path component of `fileName` (trailing "/" ignored).
  static std::string lastPathComponent(std::string_view fileName);
  // True for 64 or 8 hexadecimal digits (either case): only such hashes name cache entries.
  static bool qualifiesForCacheName(std::string_view hash);
  // The entry for (hash, name without ".br") and, for a ".br" name, the one with the suffix kept;
  // both absent when the hash does not qualify.
  std::pair<std::optional<std::filesystem::path>, std::optional<std::filesystem::path>> cacheCandidates(
      const std::string& hash, const std::string& fileName) const;

  // Removes "partial_*.tmp" files last modified more than an hour ago. Never fails.
  void cleanupStalePartialDownloads() const;
  // The same, remembering which names the folder then holds, so that mayHold() can rule a file out
  // without looking. A name that appears later is missed: that costs a transfer the cache could
  // have spared, never a wrong file.
  void takeInventory();
  // False only for a file directly in the cache folder that the inventory did not list.
  bool mayHold(const std::filesystem::path& location) const;
  // A 64-digit hash and a non-empty file, or an empty file named by the SHA-256 of empty input.
  static bool isUsableCachedFile(const std::filesystem::path& location, const std::string& hash);
  // Puts a usable entry at `destination` (shareFileAtomically) once its bytes are hashed again and
  // match; false when it is not usable, does not match (the entry is then removed) or the sharing
  // failed.
  bool copyFromCacheIfUsable(const std::filesystem::path& cacheLocation, const std::filesystem::path& destination,
                             const std::string& hash) const;
  // The manifest hash as the files are named: recovered with the public key when one is set;
  // absent when there is none or the key does not recover it (logged).
  std::optional<std::string> decryptedManifestHash(const std::optional<std::string>& fileName,
                                                   const std::optional<std::string>& fileHash,
                                                   const std::string& sessionKey) const;
  // True when the file need not be fetched: the builtin copy has the hash, or a usable cache entry
  // exists.
  bool isManifestFileReusable(const std::optional<std::string>& fileName, const std::optional<std::string>& fileHash,
                              const std::string& sessionKey) const;

  // Copies through "<destination name>.<UUID>.tmp" beside the destination and renames it over the
  // destination, so readers see the old file or the whole new one. Creates missing parent folders.
  // Throws std::filesystem::filesystem_error; no temporary file stays behind.
  static void copyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination);
  // The same replacement of whatever file or link is at `destination`.
  static void copyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& destination);
  // A rename over `destination`, or a copyFileAtomically and a removal when the two lie on
  // different file systems (transfers write into the system's temporary folder).
  static void moveFile(const std::filesystem::path& from, const std::filesystem::path& to);
  // Makes `destination` a second name of `source` (a hard link; through a temporary name renamed
  // over `destination` when something is already there), or where the file system cannot link, a
  // copyFileAtomically. Creates missing parent folders. Throws std::filesystem::filesystem_error.
  static void shareFileAtomically(const std::filesystem::path& source, const std::filesystem::path& destination);

  // Puts a verified file in its place in the bundle and, when `cacheEntry` names one, in the cache,
  // as two names of one file. `verified` is where the verified bytes lie: the destination itself
  // (decoded into place), a file in the destination's folder (moved there), or elsewhere (moved
  // into the cache, or shared when there is no cache entry). Returns whether `verified` was moved
  // away; when not, the caller still owns it. Throws std::filesystem::filesystem_error.
  static bool placeVerifiedFile(const std::filesystem::path& verified, const std::filesystem::path& destination,
                                const std::optional<std::filesystem::path>& cacheEntry);

 private:
  std::filesystem::path cacheFolder_;
  std::filesystem::path builtinFolder_;
  std::string publicKey_;
  Logger& logger_;
  // Hashes of the names listed by takeInventory(), sorted; absent until then.
  std::optional<std::vector<std::size_t>> inventory_;

  // Removes the stale partials and lists the rest into `names`, when given; false when the listing
  // failed part way.
  bool scan(std::vector<std::size_t>* names) const;
};

}  // namespace updater
