#include "zphfile/ItemReplacement.h"

#include "FileHandle.h"
#include "SystemError.h"

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <random>

namespace fs = std::filesystem;

namespace zphfile {

namespace {

std::string randomSuffix() {
  static std::atomic<unsigned> counter{0};
  thread_local std::mt19937_64 generator(std::random_device{}());
  char text[32];
  std::snprintf(text, sizeof text, "%08llx%04x", static_cast<unsigned long long>(generator() & 0xFFFFFFFFull),
                counter++ & 0xFFFFu);
  return text;
}

void renameOrThrow(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) throw systemError("cannot move '" + from.string() + "' to", to, ec);
}

// Moves what is at the destination out of the way, moves `prepared` in, then drops the old one;
// when the move in fails the old one goes back.
std::error_code replaceAside(const fs::path& prepared, const fs::path& destination) {
  fs::path aside = siblingTemporaryPath(destination);
  renameOrThrow(destination, aside);
  std::error_code ec;
  fs::rename(prepared, destination, ec);
  std::error_code ignored;
  if (ec) {
    fs::rename(aside, destination, ignored);
    return ec;
  }
  fs::remove_all(aside, ignored);
  return ec;
}

}  // namespace

fs::path siblingTemporaryPath(const fs::path& destination) {
  std::string name = destination.filename().string();
  if (name.size() > 200) name.resize(200);  // stays under the file system's name limit
  return destination.parent_path() / ("." + name + ".halvio-" + randomSuffix());
}

void copyTree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  auto status = fs::symlink_status(from, ec);
  if (ec) throw systemError("cannot read", from, ec);
  if (fs::is_symlink(status)) {
    fs::copy_symlink(from, to, ec);
    if (ec) throw systemError("cannot copy the link to", to, ec);
    return;
  }
  // The owner's permissions are kept; the group and others get none, as everywhere in the container.
  const auto mode = static_cast<mode_t>(status.permissions() & fs::perms::mask) & ~mode_t{077};
  if (fs::is_directory(status)) {
    if (::mkdir(to.c_str(), mode) != 0) throw systemError("cannot create the folder", to);
    if (::chmod(to.c_str(), mode) != 0) throw systemError("cannot set the permissions of", to);  // past the umask
    fs::directory_iterator it(from, ec);
    if (ec) throw systemError("cannot list the folder", from, ec);
    for (; it != fs::directory_iterator(); it.increment(ec)) copyTree(it->path(), to / it->path().filename());
    if (ec) throw systemError("cannot list the folder", from, ec);
    return;
  }
  if (!fs::is_regular_file(status)) throw systemError("cannot copy", from, ENOTSUP);
  FileHandle in(from, O_RDONLY);
  FileHandle out(to, O_WRONLY | O_CREAT | O_EXCL, mode);
  if (::fchmod(out.fd(), mode) != 0) throw systemError("cannot set the permissions of", to);  // past the umask
  std::vector<std::uint8_t> buffer(1 << 16);
  while (std::size_t n = in.read(buffer.data(), buffer.size())) out.write(buffer.data(), n);
}

void replaceItem(const fs::path& prepared, const fs::path& destination, bool replaceFolders) {
  std::error_code ec;
  auto existing = fs::symlink_status(destination, ec);
  bool destinationIsFolder = existing.type() == fs::file_type::directory;
  if (destinationIsFolder && !replaceFolders) throw systemError("cannot replace the folder", destination, EEXIST);
  bool preparedIsFolder = fs::symlink_status(prepared, ec).type() == fs::file_type::directory;

  ec.clear();
  if (fs::exists(existing) && (destinationIsFolder || preparedIsFolder)) {
    ec = replaceAside(prepared, destination);
  } else {
    fs::rename(prepared, destination, ec);  // a file over a file or link: one atomic step
  }
  if (!ec) return;
  if (ec != std::errc::cross_device_link) throw systemError("cannot move '" + prepared.string() + "' to", destination, ec);

  // Different file systems cannot rename into each other: copy beside the destination first.
  fs::path beside = siblingTemporaryPath(destination);
  std::error_code ignored;
  try {
    copyTree(prepared, beside);
  } catch (const std::system_error& e) {
    fs::remove_all(beside, ignored);
    throw systemError("cannot copy '" + prepared.string() + "' to", beside, e.code());
  }
  try {
    replaceItem(beside, destination, replaceFolders);
  } catch (...) {
    fs::remove_all(beside, ignored);
    throw;
  }
  fs::remove_all(prepared, ignored);
}

}  // namespace zphfile
