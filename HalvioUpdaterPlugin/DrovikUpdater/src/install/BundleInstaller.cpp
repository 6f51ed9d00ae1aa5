#include "updater/install/BundleInstaller.h"

#include "updater/records/BundleId.h"
#include "updater/ChunkBuffer.h"
#include "updater/CustomError.h"
#include "updater/crypto/Checksum.h"
#include "updater/DomainError.h"
#include "updater/install/SecurePathError.h"
#include "updater/FileDescriptor.h"
#include "updater/records/Text.h"

#include <platform/Container.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

namespace updater {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxLinkTarget = 4096;

enum class EntryKind { file, directory, symlink };

[[noreturn]] void throwCannotUnzip() { throw CustomError(CustomError::Kind::cannotUnzip); }

[[noreturn]] void throwErrno(const char* what, const fs::path& path) {
  const int error = errno;
  // A link or a file where a folder must be: the archive is hostile, not the disk.
  if (error == ELOOP || error == ENOTDIR || error == EEXIST || error == EISDIR) throwCannotUnzip();
  throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

struct ZipClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileClose {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

[[noreturn]] void throwZipError(zip_error_t* error) {
  throw DomainError("ZipError", zip_error_code_zip(error), zip_error_strerror(error));
}

EntryKind kindOf(zip_t* archive, zip_uint64_t index, std::string_view name) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) == 0 && system == ZIP_OPSYS_UNIX &&
      ((attributes >> 16) & S_IFMT) == S_IFLNK)
    return EntryKind::symlink;
  return name.ends_with('/') ? EntryKind::directory : EntryKind::file;
}

// The components of `path` below `base`; both standardised already.
std::vector<std::string> componentsBelow(const fs::path& path, const fs::path& base) {
  std::vector<std::string> parts;
  for (const auto& part : path.lexically_relative(base)) parts.push_back(part.string());
  return parts;
}

// A link target may only point down from the link's own folder.
bool isSafeLinkTarget(std::string_view target) {
  if (target.empty() || target.front() == '/' || target.front() == '~') return false;
  if (target.find('\0') != std::string_view::npos || target.find('\\') != std::string_view::npos) return false;
  if (!text::isValidUtf8(target)) return false;
  for (const auto& part : fs::path(std::string(target)))
    if (part == "..") return false;
  return true;
}

// Each helper thread's archive handle holds the whole central directory (about 330 bytes an entry
// with libzip); the helpers' handles together stay under the budget, so that a large archive takes
// fewer threads rather than more memory.
constexpr std::size_t kHelperDirectoryBudget = 24u << 20;
constexpr std::size_t kDirectoryBytesPerEntry = 400;

// Threads for extracting `entries` entries: one per processor, one for each 32 entries, and no
// more helpers than the budget allows.
unsigned extractionThreads(std::size_t entries) {
  const unsigned processors = std::max(1u, std::min(std::thread::hardware_concurrency(), 16u));
  const std::size_t byMemory = 1 + kHelperDirectoryBudget / std::max<std::size_t>(1, entries * kDirectoryBytesPerEntry);
  return static_cast<unsigned>(std::clamp<std::size_t>(std::min(entries / 32, byMemory), 1, processors));
}

}  // namespace

// An entry whose name has been checked and claimed: its components below the unpacking folder.
struct BundleInstaller::PlannedEntry {
  std::vector<std::string> parts;
  EntryKind kind;
};

// One archive being written into one unpacking folder.
class BundleInstaller::Unpacking {
 public:
  explicit Unpacking(const fs::path& root)
      : root_(root), rootFd_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!rootFd_) throwErrno("Cannot open unpacking folder", root);
  }

  // Refuses names used twice and a file where a folder is (or will be), before touching the disk.
  void claim(const std::vector<std::string>& parts, EntryKind kind) {
    std::string key;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      key += (i ? "/" : "") + parts[i];
      const bool last = i + 1 == parts.size();
      const EntryKind wanted = last ? kind : EntryKind::directory;
      auto [it, added] = claimed_.try_emplace(key, wanted);
      if (added) continue;
      if (it->second != EntryKind::directory || wanted != EntryKind::directory) throwCannotUnzip();
    }
  }

  // Entries may be extracted on several threads at once, each with its own handle on the archive:
  // every name was claimed first, so no two entries write the same path and none writes through a
  // link or where another needs a folder.
  // Returns the SHA-256 of a file's bytes; empty for a folder or a link.
  std::string extractEntry(zip_t* archive, zip_uint64_t index, const std::vector<std::string>& parts, EntryKind kind,
                           std::uint64_t declaredSize) const {
    if (kind == EntryKind::directory) {
      openFolder(parts, parts.size());
      return {};
    }
    FileDescriptor parent = openFolder(parts, parts.size() - 1);
    const std::string& name = parts.back();
    if (kind == EntryKind::symlink) {
      const std::string target = readLinkTarget(archive, index);
      if (!isSafeLinkTarget(target)) throwCannotUnzip();
      if (::symlinkat(target.c_str(), parent.get(), name.c_str()) != 0) throwErrno("Cannot create link", root_ / name);
      return {};
    }
    // O_EXCL with O_NOFOLLOW: never through a link, never over something already there.
    FileDescriptor out(
        ::openat(parent.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) throwErrno("Cannot create file", root_ / name);
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
    if (!entry) throwZipError(zip_get_error(archive));
    ChunkBuffer chunk(kEntryChunkSize, declaredSize);
    CryptoCipher::RunningChecksum checksum;
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), chunk.chars(), chunk.size());
      if (n < 0) throwZipError(zip_file_get_error(entry.get()));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // The free-space check trusted the declared size; an entry may not grow past it.
      if (written > declaredSize) throwCannotUnzip();
      checksum.update(chunk.chars(), static_cast<std::size_t>(n));
      for (zip_int64_t done = 0; done < n;) {
        ssize_t w = ::write(out.get(), chunk.chars() + done, static_cast<std::size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) throwErrno("Cannot write file", root_ / name);
        done += w;
      }
    }
    if (!out.close()) throwErrno("Cannot close file", root_ / name);
    return checksum.finish();
  }

 private:
  // Opens (creating as needed) the first `count` components as folders, refusing links.
  FileDescriptor openFolder(const std::vector<std::string>& parts, std::size_t count) const {
    FileDescriptor current(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) throwErrno("Cannot open unpacking folder", root_);
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) throwErrno("Cannot create folder", root_ / name);
      FileDescriptor next(::openat(current.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) throwErrno("Cannot open folder", root_ / name);
      current = std::move(next);
    }
    return current;
  }

  static std::string readLinkTarget(zip_t* archive, zip_uint64_t index) {
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
    if (!entry) throwZipError(zip_get_error(archive));
    std::string target;
    char chunk[1024];
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), chunk, sizeof chunk);
      if (n < 0) throwZipError(zip_file_get_error(entry.get()));
      if (n == 0) break;
      target.append(chunk, static_cast<std::size_t>(n));
      if (target.size() > kMaxLinkTarget) throwCannotUnzip();
    }
    return target;
  }

  fs::path root_;
  FileDescriptor rootFd_;
  std::map<std::string, EntryKind> claimed_;
};

BundleInstaller::BundleInstaller(Logger& logger, fs::path libraryDir, Hooks hooks)
    : logger_(logger), libraryDir_(std::move(libraryDir)), hooks_(std::move(hooks)) {}

void BundleInstaller::sendStats(const std::string& action) const {
  if (hooks_.sendStats) hooks_.sendStats(action);
}

void BundleInstaller::report(int percent) const {
  if (hooks_.reportProgress) hooks_.reportProgress(percent);
}

std::vector<std::string> BundleInstaller::extractAll(const fs::path& archive, zip_t* zip, const Unpacking& unpacking,
                                                     const std::vector<PlannedEntry>& planned,
                                                     const std::vector<std::uint64_t>& declared, bool notify) {
  const std::size_t total = planned.size();
  std::vector<std::string> digests(total);  // each index written by the one thread that took it
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;  // guards what follows
  std::size_t done = 0;
  std::optional<std::size_t> failedAt;
  std::exception_ptr failure;
  // Entries are taken in order; after a failure no more are taken, and the failure of the earliest
  // entry is the one thrown, as one thread would have thrown it.
  const auto work = [&](zip_t* handle) {
    while (!stop.load()) {
      const std::size_t index = next.fetch_add(1);
      if (index >= total) return;
      try {
        digests[index] = unpacking.extractEntry(handle, index, planned[index].parts, planned[index].kind, declared[index]);
      } catch (...) {
        std::lock_guard guard(lock);
        if (!failedAt || index < *failedAt) {
          failedAt = index;
          failure = std::current_exception();
        }
        stop.store(true);
        return;
      }
      std::lock_guard guard(lock);
      ++done;
      if (notify) {
        const int p = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
        const int percent = 75 + p * 6 / 100;
        if (percent != unzipPercent_) {
          unzipPercent_ = percent;
          report(percent);
        }
      }
    }
  };
  // libzip handles are not shared between threads: each helper opens the archive (checked for
  // consistency by the first open) for itself. One that cannot leaves the work to the others.
  std::vector<std::thread> helpers;
  for (unsigned i = 1; i < extractionThreads(total); ++i)
    helpers.emplace_back([&] {
      std::unique_ptr<zip_t, ZipClose> own(zip_open(archive.c_str(), ZIP_RDONLY, nullptr));
      if (own) work(own.get());
    });
  work(zip);
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  return digests;
}

fs::path BundleInstaller::validateEntryPath(std::string_view entryPath, const fs::path& base) {
  try {
    return resolveSecurePath(base, entryPath);
  } catch (const SecurePathError& error) {
    if (error.kind() == SecurePathError::Kind::windowsPath) {
      logger_.error("Unzip failed: Windows path not supported");
      logger_.debug("Invalid path: " + text::escapedForLog(entryPath));
      sendStats("windows_path_fail");
    } else {
      sendStats("canonical_path_fail");
    }
    throwCannotUnzip();
  }
}

void BundleInstaller::ensureDirectory(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) return;
  if (!fs::create_directories(folder, ec) && ec) {
    logger_.error("Cannot create directory");
    logger_.debug("Directory path: " + folder.string());
    throw CustomError(CustomError::Kind::cannotCreateDirectory);
  }
}

void BundleInstaller::removeFolder(const fs::path& location) {
  std::error_code ec;
  fs::remove_all(location, ec);
  if (ec) {
    logger_.error("File not removed");
    logger_.debug("Path: " + location.string());
    throw CustomError(CustomError::Kind::cannotDeleteDirectory);
  }
}

bool BundleInstaller::flattenBundleFolder(const fs::path& source, const fs::path& destination) {
  auto move = [](const fs::path& from, const fs::path& to) {
    // Never over an existing bundle folder.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
  };
  std::error_code ec;
  std::vector<fs::path> children;
  for (fs::directory_iterator it(source, ec), end; !ec && it != end; it.increment(ec)) children.push_back(it->path());
  bool moved = false;
  bool lifted = false;
  if (!ec) {
    // symlink_status: a link to a folder is not a folder to lift.
    if (children.size() == 1 && fs::is_directory(fs::symlink_status(children.front(), ec)) &&
        !fs::exists(fs::symlink_status(source / "index.html"))) {
      lifted = true;
      moved = move(children.front(), destination);
    } else {
      moved = move(source, destination);
    }
  }
  if (!moved) {
    logger_.error("File not moved");
    logger_.debug("Source: " + source.string() + ", Dest: " + destination.string());
    throw CustomError(CustomError::Kind::cannotUnflat);
  }
  return lifted;
}

std::vector<BundleInstaller::UnpackedFile> BundleInstaller::unzipBundle(const fs::path& archive, const std::string& id,
                                                                        const fs::path& destinationBase, bool notify) {
  if (!isValidBundleId(id)) throwCannotUnzip();
  ensureDirectory(destinationBase);
  const fs::path final = destinationBase / id;
  const fs::path temp = libraryDir_ / (std::string(TEMP_UNZIP_PREFIX) + randomBundleId(10));
  unzipPercent_ = 0;
  report(75);

  std::unique_ptr<zip_t, ZipClose> zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr));
  if (!zip) {
    sendStats("unzip_fail");
    throwCannotUnzip();
  }
  fs::create_directories(libraryDir_);
  if (::mkdir(temp.c_str(), 0755) != 0)
    throw fs::filesystem_error("Cannot create unpacking folder", temp, std::error_code(errno, std::generic_category()));

  std::vector<PlannedEntry> planned;
  std::vector<std::string> digests;
  try {
    const zip_int64_t total = zip_get_num_entries(zip.get(), 0);
    std::vector<std::uint64_t> declared(static_cast<std::size_t>(std::max<zip_int64_t>(total, 0)));
    std::uint64_t need = 0;
    for (std::size_t i = 0; i < declared.size(); ++i) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(zip.get(), i, 0, &stat) != 0) throwZipError(zip_get_error(zip.get()));
      declared[i] = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
      need = need + declared[i] < need ? UINT64_MAX : need + declared[i];
    }
    if (auto free = platform::freeSpace(temp); free && need > *free) {
      logger_.error("Unzip failed: the archive needs " + std::to_string(need) + " bytes, " + std::to_string(*free) +
                    " available");
      throwCannotUnzip();
    }

    // Every name is checked and claimed before anything is written, then the entries are
    // extracted on several threads.
    Unpacking unpacking(temp);
    const fs::path base = temp.lexically_normal();
    planned.reserve(declared.size());
    for (std::size_t index = 0; index < declared.size(); ++index) {
      const char* rawName = zip_get_name(zip.get(), index, 0);
      if (!rawName) throwZipError(zip_get_error(zip.get()));
      const std::string_view name(rawName);
      const fs::path dest = validateEntryPath(name, temp);
      auto parts = componentsBelow(dest, base);
      if (parts.empty() || parts.front() == ".") {
        // "." or "a/..": the folder itself is no entry.
        sendStats("canonical_path_fail");
        throwCannotUnzip();
      }
      const EntryKind kind = kindOf(zip.get(), index, name);
      unpacking.claim(parts, kind);
      planned.push_back({std::move(parts), kind});
    }
    digests = extractAll(archive, zip.get(), unpacking, planned, declared, notify);
  } catch (...) {
    sendStats("unzip_fail");
    std::error_code ignored;
    fs::remove_all(temp, ignored);  // temp is libraryDir/drovik_unzip_<random>, made above
    throw;
  }

  const bool lifted = flattenBundleFolder(temp, final);
  if (lifted) removeFolder(temp);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(archive, ec)) && !fs::remove(archive, ec)) {
    logger_.error("Could not delete source zip");
    logger_.debug("Path: " + archive.string() + ", Error: " + ec.message());
  }

  // A lifted wrapping folder is no part of the installed paths.
  std::vector<UnpackedFile> files;
  for (std::size_t index = 0; index < planned.size(); ++index) {
    const PlannedEntry& entry = planned[index];
    if (entry.kind != EntryKind::file || entry.parts.size() <= (lifted ? 1u : 0u)) continue;
    std::string path;
    for (std::size_t i = lifted ? 1 : 0; i < entry.parts.size(); ++i) (path += path.empty() ? "" : "/") += entry.parts[i];
    files.push_back({std::move(path), std::move(digests[index])});
  }
  return files;
}

}  // namespace updater
