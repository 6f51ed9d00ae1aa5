// SHA-256 of the served files, computed once per version of a file.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

namespace updateserver {

class ChecksumCache {
 public:
  // Lower-case hexadecimal SHA-256 of `file`; "" when it is not a readable regular file. A file
  // whose time or size changed is read again.
  std::string checksumOf(const std::filesystem::path& file);

 private:
  struct Entry {
    std::filesystem::file_time_type time;
    uintmax_t size = 0;
    std::string hex;
  };

  std::mutex mutex_;  // guards entries_
  std::map<std::string, Entry> entries_;
};

}  // namespace updateserver
