// Scratch memory for streaming a file through in chunks.
//
// Unlike a vector it leaves its bytes undefined (nothing is zeroed that is about to be
// overwritten), and it is sized to what will pass through: most files of a bundle are far smaller
// than a chunk, and a buffer above the allocator's mapping threshold costs a mapping, its page
// faults and an unmapping every time, on every thread at once during a manifest download.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace updater {

class ChunkBuffer {
 public:
  // Files are read and written in chunks of this size, so memory stays flat whatever their size.
  static constexpr std::size_t kFileChunkSize = 262'144;

  // `expected`: how many bytes will pass through, when known; the buffer is never larger.
  explicit ChunkBuffer(std::size_t chunk, std::uint64_t expected = UINT64_MAX)
      : size_(static_cast<std::size_t>(std::clamp<std::uint64_t>(expected, 1, chunk))),
        bytes_(std::make_unique_for_overwrite<unsigned char[]>(size_)) {}

  // Sized to the file open at `fd` (a whole chunk when its size cannot be read).
  static ChunkBuffer forFile(int fd, std::size_t chunk) {
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    return ChunkBuffer(chunk, known ? static_cast<std::uint64_t>(info.st_size) : UINT64_MAX);
  }

  unsigned char* data() { return bytes_.get(); }
  char* chars() { return reinterpret_cast<char*>(bytes_.get()); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  std::unique_ptr<unsigned char[]> bytes_;
};

}  // namespace updater
