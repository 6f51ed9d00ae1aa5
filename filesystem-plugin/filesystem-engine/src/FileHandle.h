// A file descriptor that closes itself, with the reads and writes the engine needs. Failures are
// std::system_error (SystemError.h).
#pragma once

#include "SystemError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <filesystem>
#include <vector>

namespace zphfile {

class FileHandle {
 public:
  FileHandle(const std::filesystem::path& path, int flags, mode_t mode = 0600) : path_(path) {
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0) throw systemError("cannot open", path);
  }
  ~FileHandle() { close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  int fd() const { return fd_; }

  // An offset past the end stops at the end, so that a huge offset reads nothing.
  void seek(std::int64_t offset) { seekClamped(fd_, offset, path_); }

  static void seekClamped(int fd, std::int64_t offset, const std::filesystem::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && offset > info.st_size) offset = info.st_size;
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) throw systemError("cannot seek in", path);
  }

  // Up to `count` bytes; fewer only at the end of the file.
  std::size_t read(std::uint8_t* into, std::size_t count) { return readFully(fd_, into, count, path_); }

  void write(const std::uint8_t* bytes, std::size_t count) {
    while (count > 0) {
      ssize_t n = ::write(fd_, bytes, count);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemError("cannot write to", path_);
      bytes += n;
      count -= static_cast<std::size_t>(n);
    }
  }

  void sync() {
    if (::fsync(fd_) != 0) throw systemError("cannot write to", path_);
  }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  static std::size_t readFully(int fd, std::uint8_t* into, std::size_t count, const std::filesystem::path& path) {
    std::size_t total = 0;
    while (total < count) {
      ssize_t n = ::read(fd, into + total, count - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw systemError("cannot read", path);
      if (n == 0) break;
      total += static_cast<std::size_t>(n);
    }
    return total;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The bytes from the handle's position: up to `length`, or to the end when `length` is none. The
// buffer grows with what is really there, so a huge length costs no memory.
inline std::vector<std::uint8_t> readUpTo(FileHandle& handle, std::optional<std::uint64_t> length) {
  constexpr std::size_t kStep = 1 << 20;
  std::vector<std::uint8_t> bytes;
  std::uint64_t wanted = length.value_or(std::numeric_limits<std::uint64_t>::max());
  while (bytes.size() < wanted) {
    std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(kStep, wanted - bytes.size()));
    std::size_t at = bytes.size();
    bytes.resize(at + step);
    std::size_t n = handle.read(bytes.data() + at, step);
    bytes.resize(at + n);
    if (n < step) break;
  }
  return bytes;
}

}  // namespace zphfile
