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

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <future>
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

// The components of `path` below `base`, both as resolveSecurePath writes them (so `path` is
// `base` or starts with it and a separator); none for the folder itself.
std::vector<std::string> componentsBelow(std::string_view path, std::string_view base) {
  std::vector<std::string> parts;
  if (path.size() <= base.size()) return parts;
  path.remove_prefix(base.ends_with('/') ? base.size() : base.size() + 1);
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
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

// An entry's packed bytes go to another thread whole when they are at most this many; a larger
// entry is unpacked as it is read.
constexpr std::uint64_t kHandedOverBytes = 1u << 20;
// What the reading thread may have read and not yet seen unpacked.
constexpr std::size_t kHandedOverBudget = 16u << 20;
// From this many entries on, the archive's consistency is checked beside the unpacking; a smaller
// archive is checked first, on the unpacking thread: a thread would cost more than the check.
constexpr std::size_t kEntriesCheckedAside = 256;

[[noreturn]] void throwZipErrorCode(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  const std::string message = zip_error_strerror(&error);
  zip_error_fini(&error);
  throw DomainError("ZipError", code, message);
}

// Turns one entry's packed bytes (stored, or raw deflate) back into its content, piece by piece,
// checking the stream's end and the CRC as the archive's reader would. One per thread, reused.
class EntryInflater {
 public:
  EntryInflater() {
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) throw std::bad_alloc();
  }
  ~EntryInflater() { inflateEnd(&stream_); }
  EntryInflater(const EntryInflater&) = delete;
  EntryInflater& operator=(const EntryInflater&) = delete;

  void start(const std::string& packed, std::uint16_t method) {
    packed_ = &packed;
    method_ = method;
    used_ = 0;
    ended_ = false;
    crc_ = crc32(0, nullptr, 0);
    if (method_ == ZIP_CM_DEFLATE) {
      inflateReset(&stream_);
      stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
      stream_.avail_in = static_cast<uInt>(packed.size());
    }
  }

  // Fills up to `capacity` bytes; 0 once the content is complete.
  std::size_t read(char* buffer, std::size_t capacity) {
    std::size_t n = 0;
    if (method_ == ZIP_CM_STORE) {
      n = std::min(capacity, packed_->size() - used_);
      std::memcpy(buffer, packed_->data() + used_, n);
      used_ += n;
    } else if (!ended_) {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = static_cast<uInt>(capacity);
      const int result = inflate(&stream_, Z_NO_FLUSH);
      n = capacity - stream_.avail_out;
      if (result == Z_STREAM_END) {
        ended_ = true;
      } else if (result != Z_OK || (n == 0 && stream_.avail_in == 0)) {
        throwZipErrorCode(ZIP_ER_COMPRESSED_DATA);  // corrupt, or cut short
      }
    }
    crc_ = crc32(crc_, reinterpret_cast<const Bytef*>(buffer), static_cast<uInt>(n));
    return n;
  }

  void finish(std::uint32_t expectedCrc) const {
    if (crc_ != expectedCrc) throwZipErrorCode(ZIP_ER_CRC);
  }

 private:
  z_stream stream_{};
  const std::string* packed_ = nullptr;
  std::uint16_t method_ = ZIP_CM_STORE;
  std::size_t used_ = 0;
  bool ended_ = false;
  uLong crc_ = 0;
};

}  // namespace

// An entry whose name has been checked and claimed: its components below the unpacking folder,
// and what the central directory says of its bytes.
struct BundleInstaller::PlannedEntry {
  std::vector<std::string> parts;
  EntryKind kind = EntryKind::file;
  std::uint64_t size = 0;        // declared; trusted by the free-space check, so never exceeded
  std::uint64_t packedSize = 0;
  std::uint32_t crc = 0;
  std::uint16_t method = 0;
  bool plain = false;            // stored or deflated, not encrypted, with every figure known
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
      if (i > 0) key += '/';
      key += parts[i];
      const bool last = i + 1 == parts.size();
      const EntryKind wanted = last ? kind : EntryKind::directory;
      auto [it, added] = claimed_.try_emplace(key, wanted);
      if (added) continue;
      if (it->second != EntryKind::directory || wanted != EntryKind::directory) throwCannotUnzip();
    }
  }

  // Whether what was claimed is one real folder and what it holds, other than "index.html": the
  // tree flattenBundleFolder lifts out of its wrapping folder, known before anything is written.
  bool liftsOutOfWrapper() const {
    if (claimed_.empty()) return false;
    // The first key is a top-level name: every folder on a claimed path is claimed too.
    const std::string& top = claimed_.begin()->first;
    if (top == "index.html") return false;
    for (const auto& [key, kind] : claimed_)
      if (key != top && !(key.starts_with(top) && key[top.size()] == '/')) return false;
    return claimed_.begin()->second == EntryKind::directory;
  }

  // The first `count` components as an open folder, opened once for the whole archive and shared
  // by the threads. Sharing is as safe as walking again: the folder was opened by the same walk,
  // and no entry may replace a folder. At most kOpenFolders stay open; one in use stays open until
  // its thread lets go of it.
  std::shared_ptr<const FileDescriptor> sharedFolder(const std::vector<std::string>& parts, std::size_t count) const {
    std::string key;
    for (std::size_t i = 0; i < count; ++i) key.append(parts[i]).push_back('/');
    {
      std::lock_guard guard(foldersLock_);
      if (const auto found = folders_.find(key); found != folders_.end()) return found->second;
    }
    auto opened = std::make_shared<const FileDescriptor>(openFolder(parts, count));
    std::lock_guard guard(foldersLock_);
    if (folders_.size() >= kOpenFolders) folders_.erase(folders_.begin());
    return folders_.try_emplace(std::move(key), std::move(opened)).first->second;
  }

  // The folder a thread wrote into last, kept at hand: the entries of one folder often follow each
  // other. Other folders come from the archive's shared set of open folders.
  class FolderCursor {
   public:
    int open(const Unpacking& unpacking, const std::vector<std::string>& parts, std::size_t count) {
      if (!folder_ || count != parts_.size() || !std::equal(parts_.begin(), parts_.end(), parts.begin())) {
        folder_ = unpacking.sharedFolder(parts, count);
        parts_.assign(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
      }
      return folder_->get();
    }

   private:
    std::vector<std::string> parts_;
    std::shared_ptr<const FileDescriptor> folder_;
  };

  // Entries may be extracted on several threads at once: every name was claimed first, so no two
  // entries write the same path and none writes through a link or where another needs a folder.
  // This reads the entry from the archive handle, which belongs to the calling thread. Returns the
  // SHA-256 of a file's bytes; empty for a folder or a link.
  std::string extractEntry(zip_t* archive, zip_uint64_t index, const PlannedEntry& planned,
                           FolderCursor& folders) const {
    const auto& parts = planned.parts;
    if (planned.kind == EntryKind::directory) {
      openFolder(parts, parts.size());
      return {};
    }
    if (planned.kind == EntryKind::symlink) {
      const std::string target = readLinkTarget(archive, index);
      if (!isSafeLinkTarget(target)) throwCannotUnzip();
      const int parent = folders.open(*this, parts, parts.size() - 1);
      if (::symlinkat(target.c_str(), parent, parts.back().c_str()) != 0) throwErrno("Cannot create link", root_ / parts.back());
      return {};
    }
    std::unique_ptr<zip_file_t, ZipFileClose> entry(zip_fopen_index(archive, index, 0));
    if (!entry) throwZipError(zip_get_error(archive));
    return writeFile(planned, folders, [&](char* buffer, std::size_t capacity) {
      const zip_int64_t n = zip_fread(entry.get(), buffer, capacity);
      if (n < 0) throwZipError(zip_file_get_error(entry.get()));
      return static_cast<std::size_t>(n);
    });
  }

  // A file entry from its packed bytes, read by another thread.
  std::string extractPacked(const PlannedEntry& planned, const std::string& packed, EntryInflater& inflater,
                            FolderCursor& folders) const {
    inflater.start(packed, planned.method);
    std::string digest = writeFile(planned, folders, [&](char* buffer, std::size_t capacity) {
      return inflater.read(buffer, capacity);
    });
    inflater.finish(planned.crc);
    return digest;
  }

 private:
  // Creates the file (never through a link, never over something already there) and writes what
  // `read` gives, up to the declared size; returns the SHA-256 of the bytes.
  template <typename Read>
  std::string writeFile(const PlannedEntry& planned, FolderCursor& folders, Read read) const {
    const std::string& name = planned.parts.back();
    const int parent = folders.open(*this, planned.parts, planned.parts.size() - 1);
    FileDescriptor out(::openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!out) throwErrno("Cannot create file", root_ / name);
    ChunkBuffer chunk(kEntryChunkSize, planned.size);
    CryptoCipher::RunningChecksum checksum;
    std::uint64_t written = 0;
    for (;;) {
      const std::size_t n = read(chunk.chars(), chunk.size());
      if (n == 0) break;
      written += n;
      // The free-space check trusted the declared size; an entry may not grow past it.
      if (written > planned.size) throwCannotUnzip();
      checksum.update(chunk.chars(), n);
      if (!writeAll(out.get(), chunk.chars(), n)) throwErrno("Cannot write file", root_ / name);
    }
    if (!out.close()) throwErrno("Cannot close file", root_ / name);
    return checksum.finish();
  }

  // Opens (creating as needed) the first `count` components as folders, refusing links. A folder
  // that is there is only opened: making one locks its parent for every other thread.
  FileDescriptor openFolder(const std::vector<std::string>& parts, std::size_t count) const {
    FileDescriptor current(::fcntl(rootFd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!current) throwErrno("Cannot open unpacking folder", root_);
    constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    for (std::size_t i = 0; i < count; ++i) {
      const char* name = parts[i].c_str();
      FileDescriptor next(::openat(current.get(), name, kFolderFlags));
      if (!next && errno == ENOENT) {
        if (::mkdirat(current.get(), name, 0755) != 0 && errno != EEXIST) throwErrno("Cannot create folder", root_ / name);
        next = FileDescriptor(::openat(current.get(), name, kFolderFlags));
      }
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

  static constexpr std::size_t kOpenFolders = 64;

  fs::path root_;
  FileDescriptor rootFd_;
  std::map<std::string, EntryKind> claimed_;
  mutable std::mutex foldersLock_;  // guards folders_
  mutable std::map<std::string, std::shared_ptr<const FileDescriptor>> folders_;
};

unsigned BundleInstaller::unpackingThreadsFor(std::size_t entries, std::uint64_t bytes, unsigned processors) {
  // About a millisecond of work each: making 32 small files, or inflating, hashing and writing
  // 256 KiB. A thread costs more than it gains on less.
  constexpr std::uint64_t kEntriesPerThread = 32;
  constexpr std::uint64_t kBytesPerThread = 256 * 1024;
  const std::uint64_t work = entries / kEntriesPerThread + bytes / kBytesPerThread;
  const unsigned most = std::max(1u, std::min(processors, 16u));
  return static_cast<unsigned>(std::min<std::uint64_t>(work, most));
}

BundleInstaller::BundleInstaller(Logger& logger, fs::path libraryDir, Hooks hooks)
    : logger_(logger), libraryDir_(std::move(libraryDir)), hooks_(std::move(hooks)) {}

void BundleInstaller::sendStats(const std::string& action) const {
  if (hooks_.sendStats) hooks_.sendStats(action);
}

void BundleInstaller::report(int percent) const {
  if (hooks_.reportProgress) hooks_.reportProgress(percent);
}

// The path of an entry inside the installed bundle folder: a lifted wrapping folder is no part of it.
std::string BundleInstaller::installedPath(const PlannedEntry& entry, bool lifted) {
  std::string path;
  for (std::size_t i = lifted ? 1 : 0; i < entry.parts.size(); ++i) (path += path.empty() ? "" : "/") += entry.parts[i];
  return path;
}

std::vector<std::string> BundleInstaller::extractAll(zip_t* zip, const Unpacking& unpacking,
                                                     const std::vector<PlannedEntry>& planned, bool lifted,
                                                     const std::shared_ptr<const FileDescriptor>& bundleFolder,
                                                     bool notify) {
  const std::size_t total = planned.size();
  std::vector<std::string> digests(total);  // each index written by the one thread that unpacked it
  std::mutex lock;                          // guards what follows
  std::condition_variable workReady;        // an entry handed over, or the end
  std::condition_variable roomMade;         // bytes unpacked, or the end
  std::size_t done = 0;
  std::optional<std::size_t> failedAt;
  std::exception_ptr failure;
  std::atomic<bool> stop{false};
  // Read and not yet unpacked, in the archive's order; `closed` once reading ends.
  std::deque<std::pair<std::size_t, std::string>> handedOver;
  std::size_t handedOverBytes = 0;
  bool closed = false;

  // After a failure nothing more is started, and the failure of the earliest entry is the one
  // thrown, as one thread would have thrown it.
  const auto failed = [&](std::size_t index) {
    std::lock_guard guard(lock);
    if (!failedAt || index < *failedAt) {
      failedAt = index;
      failure = std::current_exception();
    }
    stop.store(true);
    workReady.notify_all();
    roomMade.notify_all();
  };
  // A regular file is complete: whoever wants to know is told on this thread, before the next entry.
  const auto written = [&](std::size_t index) {
    const PlannedEntry& entry = planned[index];
    if (!hooks_.fileWritten || entry.kind != EntryKind::file) return;
    hooks_.fileWritten(bundleFolder, UnpackedFile{installedPath(entry, lifted), digests[index]});
  };
  const auto finished = [&] {
    std::lock_guard guard(lock);
    ++done;
    if (!notify) return;
    const int p = static_cast<int>(static_cast<double>(done) / static_cast<double>(total) * 100.0);
    const int percent = 75 + p * 6 / 100;
    if (percent != unzipPercent_) {
      unzipPercent_ = percent;
      report(percent);
    }
  };

  // One thread reads the archive (libzip handles are not shared between threads); the small plain
  // files it hands over packed, to be inflated, checked, hashed and written by the others, and
  // unpacks the rest itself.
  // The work that can be handed over decides how many threads share it.
  std::size_t handedEntries = 0;
  std::uint64_t handedBytes = 0;
  for (const PlannedEntry& entry : planned) {
    if (entry.kind != EntryKind::file || !entry.plain || entry.packedSize > kHandedOverBytes) continue;
    ++handedEntries;
    handedBytes += entry.size;
  }
  static const unsigned processors = std::thread::hardware_concurrency();
  const unsigned helperCount = unpackingThreadsFor(handedEntries, handedBytes, processors);
  std::vector<std::thread> helpers;
  for (unsigned i = 0; i < helperCount; ++i)
    helpers.emplace_back([&] {
      EntryInflater inflater;
      Unpacking::FolderCursor folders;
      for (;;) {
        std::pair<std::size_t, std::string> job;
        {
          std::unique_lock guard(lock);
          workReady.wait(guard, [&] { return stop.load() || closed || !handedOver.empty(); });
          if (stop.load() || handedOver.empty()) return;
          job = std::move(handedOver.front());
          handedOver.pop_front();
          handedOverBytes -= job.second.size();
        }
        roomMade.notify_one();
        try {
          digests[job.first] = unpacking.extractPacked(planned[job.first], job.second, inflater, folders);
          written(job.first);
        } catch (...) {
          failed(job.first);
          return;
        }
        finished();
      }
    });

  Unpacking::FolderCursor folders;
  for (std::size_t index = 0; index < total && !stop.load(); ++index) {
    const PlannedEntry& entry = planned[index];
    try {
      if (helperCount > 0 && entry.kind == EntryKind::file && entry.plain && entry.packedSize <= kHandedOverBytes) {
        std::unique_ptr<zip_file_t, ZipFileClose> file(zip_fopen_index(zip, index, ZIP_FL_COMPRESSED));
        if (!file) throwZipError(zip_get_error(zip));
        std::string packed(static_cast<std::size_t>(entry.packedSize), '\0');
        std::size_t got = 0;
        while (got < packed.size()) {
          const zip_int64_t n = zip_fread(file.get(), packed.data() + got, packed.size() - got);
          if (n < 0) throwZipError(zip_file_get_error(file.get()));
          if (n == 0) throwZipErrorCode(ZIP_ER_INCONS);  // fewer bytes than the directory says
          got += static_cast<std::size_t>(n);
        }
        std::unique_lock guard(lock);
        roomMade.wait(guard, [&] { return stop.load() || handedOverBytes + packed.size() <= kHandedOverBudget; });
        if (stop.load()) break;
        handedOverBytes += packed.size();
        handedOver.emplace_back(index, std::move(packed));
        guard.unlock();
        workReady.notify_one();
        continue;
      }
      digests[index] = unpacking.extractEntry(zip, index, entry, folders);
      written(index);
    } catch (...) {
      failed(index);
      break;
    }
    finished();
  }
  {
    std::lock_guard guard(lock);
    closed = true;
  }
  workReady.notify_all();
  for (auto& helper : helpers) helper.join();
  if (failure) std::rethrow_exception(failure);
  return digests;
}

std::string BundleInstaller::validateEntryPath(std::string_view entryPath, const std::string& base) {
  try {
    return resolveSecureText(base, entryPath);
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

  std::unique_ptr<zip_t, ZipClose> zip(zip_open(archive.c_str(), ZIP_RDONLY, nullptr));
  if (!zip) {
    sendStats("unzip_fail");
    throwCannotUnzip();
  }
  // The stricter check reads every entry's local header and holds it against the central
  // directory: several milliseconds for thousands of entries. It needs nothing of the unpacking,
  // which writes only checked names into the unpacking folder, so for a large archive it runs on
  // a thread of its own meanwhile; its verdict is awaited before that folder becomes the bundle.
  const auto passesStricterCheck = [&archive] {
    return std::unique_ptr<zip_t, ZipClose>(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, nullptr)) != nullptr;
  };
  std::future<bool> consistent;
  if (zip_get_num_entries(zip.get(), 0) >= static_cast<zip_int64_t>(kEntriesCheckedAside)) {
    consistent = std::async(std::launch::async, passesStricterCheck);
  } else if (!passesStricterCheck()) {
    sendStats("unzip_fail");
    throwCannotUnzip();
  }
  fs::create_directories(libraryDir_);
  if (::mkdir(temp.c_str(), 0755) != 0)
    throw fs::filesystem_error("Cannot create unpacking folder", temp, std::error_code(errno, std::generic_category()));

  std::vector<PlannedEntry> planned;
  std::vector<std::string> digests;
  bool lifted = false;
  try {
    const zip_int64_t total = zip_get_num_entries(zip.get(), 0);
    std::vector<PlannedEntry> facts(static_cast<std::size_t>(std::max<zip_int64_t>(total, 0)));
    std::uint64_t need = 0;
    constexpr zip_uint64_t kPlainFigures =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    for (std::size_t i = 0; i < facts.size(); ++i) {
      zip_stat_t stat;
      zip_stat_init(&stat);
      if (zip_stat_index(zip.get(), i, 0, &stat) != 0) throwZipError(zip_get_error(zip.get()));
      PlannedEntry& f = facts[i];
      f.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
      f.packedSize = stat.comp_size;
      f.crc = stat.crc;
      f.method = stat.comp_method;
      f.plain = (stat.valid & kPlainFigures) == kPlainFigures && stat.encryption_method == ZIP_EM_NONE &&
                (stat.comp_method == ZIP_CM_STORE || stat.comp_method == ZIP_CM_DEFLATE);
      need = need + f.size < need ? UINT64_MAX : need + f.size;
    }
    if (auto free = platform::freeSpace(temp); free && need > *free) {
      logger_.error("Unzip failed: the archive needs " + std::to_string(need) + " bytes, " + std::to_string(*free) +
                    " available");
      throwCannotUnzip();
    }

    // Every name is checked and claimed before anything is written, then the entries are
    // extracted on several threads.
    Unpacking unpacking(temp);
    // The unpacking folder as every entry's resolved path begins.
    const std::string base = resolveSecurePath(temp, ".").native();
    planned.reserve(facts.size());
    for (std::size_t index = 0; index < facts.size(); ++index) {
      const char* rawName = zip_get_name(zip.get(), index, 0);
      if (!rawName) throwZipError(zip_get_error(zip.get()));
      const std::string_view name(rawName);
      auto parts = componentsBelow(validateEntryPath(name, base), base);
      if (parts.empty()) {
        // "." or "a/..": the folder itself is no entry.
        sendStats("canonical_path_fail");
        throwCannotUnzip();
      }
      const EntryKind kind = kindOf(zip.get(), index, name);
      unpacking.claim(parts, kind);
      PlannedEntry& entry = planned.emplace_back(std::move(facts[index]));
      entry.parts = std::move(parts);
      entry.kind = kind;
    }
    lifted = unpacking.liftsOutOfWrapper();
    // The folder that becomes the bundle's: the wrapping folder, when it is lifted.
    std::shared_ptr<const FileDescriptor> bundleFolder;
    if (hooks_.fileWritten)
      bundleFolder = lifted ? unpacking.sharedFolder(planned.front().parts, 1) : unpacking.sharedFolder({}, 0);
    digests = extractAll(zip.get(), unpacking, planned, lifted, bundleFolder, notify);
    if (consistent.valid() && !consistent.get()) throwCannotUnzip();
  } catch (...) {
    sendStats("unzip_fail");
    std::error_code ignored;
    fs::remove_all(temp, ignored);  // temp is libraryDir/drovik_unzip_<random>, made above
    // An archive the stricter check refuses is refused for that, whatever else its unpacking met.
    if (consistent.valid() && !consistent.get()) throwCannotUnzip();
    throw;
  }

  // The folder's listing decides as the claims did, since only the claimed entries were written.
  lifted = flattenBundleFolder(temp, final);
  if (lifted) removeFolder(temp);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(archive, ec)) && !fs::remove(archive, ec)) {
    logger_.error("Could not delete source zip");
    logger_.debug("Path: " + archive.string() + ", Error: " + ec.message());
  }

  std::vector<UnpackedFile> files;
  for (std::size_t index = 0; index < planned.size(); ++index)
    if (planned[index].kind == EntryKind::file)
      files.push_back({installedPath(planned[index], lifted), std::move(digests[index])});
  return files;
}

}  // namespace updater
