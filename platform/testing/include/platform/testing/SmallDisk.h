// A small file system of its own (a tmpfs of a few megabytes) mounted on a folder inside the
// test's temporary folder, for what a full disk does to real writes. Unmounted when the object goes,
// whatever the test did; declare it after the temporary folder it sits in.
//
// Mounting needs the right to mount (the test machine's root); without it `mounted()` is false
// and the test should skip.
#pragma once

#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace platform::testing {

class SmallDisk {
 public:
  // `folder` must lie under the system's temporary folder; it is made when missing, and what it
  // held is hidden while the disk is mounted over it.
  SmallDisk(const std::filesystem::path& folder, std::uint64_t bytes) : folder_(folder) {
    const auto temp = std::filesystem::weakly_canonical(std::filesystem::temp_directory_path());
    const auto at = std::filesystem::weakly_canonical(folder);
    const auto [end, _] = std::mismatch(temp.begin(), temp.end(), at.begin(), at.end());
    if (end != temp.end() || at == temp) throw std::logic_error("a small disk goes inside a temporary folder: " + at.string());
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      folder_ = at;
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why mounting failed.
  const std::string& error() const { return error_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace platform::testing
