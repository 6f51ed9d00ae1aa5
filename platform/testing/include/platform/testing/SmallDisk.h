// A small file system for one test: a tmpfs of a given size mounted on a folder inside the test's
// own temporary folder, unmounted when the object goes (declare it after that TempDir, so that it
// goes first). Where mounting is not permitted, mounted() is false and whyNot() says why: the test
// skips.
//
// Thread-safety: one thread at a time.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace platform::testing {

class SmallDisk {
 public:
  SmallDisk(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
    // Only ever below the system's temporary folder, so a broken test cannot cover a real folder.
    auto temporary = std::filesystem::weakly_canonical(std::filesystem::temp_directory_path());
    auto where = std::filesystem::weakly_canonical(folder);
    auto [end, rest] = std::mismatch(temporary.begin(), temporary.end(), where.begin(), where.end());
    if (end != temporary.end() || rest == where.end())
      throw std::invalid_argument("SmallDisk: " + folder.string() + " is not inside " + temporary.string());
    std::filesystem::create_directories(folder);
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
      whyNot_ = "mounting a tmpfs is not permitted here: " + std::string(std::strerror(errno));
    else
      mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return whyNot_; }
  const std::filesystem::path& path() const { return folder_; }

  // Takes the free space with one file until the disk refuses more, but for about `leave` bytes.
  void fill(std::size_t leave = 0) {
    std::filesystem::path file = folder_ / ".fill";
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "SmallDisk::fill");
    std::vector<char> block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    if (leave > 0) {
      auto size = std::filesystem::file_size(file);
      std::filesystem::resize_file(file, size > leave ? size - leave : 0);
    }
  }
  // Gives back what fill() took.
  void freeUp() {
    std::error_code ec;
    std::filesystem::remove(folder_ / ".fill", ec);
  }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string whyNot_;
};

}  // namespace platform::testing
