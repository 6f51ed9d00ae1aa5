#include "zphfile/ItemReplacement.h"

#include "SystemError.h"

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
  std::error_code copyError;
  fs::copy(prepared, beside, fs::copy_options::recursive | fs::copy_options::copy_symlinks, copyError);
  std::error_code ignored;
  if (copyError) {
    fs::remove_all(beside, ignored);
    throw systemError("cannot copy '" + prepared.string() + "' to", beside, copyError);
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
