#include "updater/TempFile.h"

#include "updater/records/SystemRandom.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

namespace updater {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

}  // namespace

TempFile::TempFile(fs::path path) : path_(std::move(path)) {
  fd_ = FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd_) {
    committed_ = true;  // nothing of ours to remove
    fail("Cannot create temporary file", path_);
  }
}

TempFile TempFile::beside(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  return TempFile(folder / (std::string(prefix) + uuidText() + std::string(suffix)));
}

TempFile::TempFile(TempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::move(other.fd_)), committed_(std::exchange(other.committed_, true)) {}

TempFile::~TempFile() {
  fd_.reset();
  if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::write(const void* data, std::size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd_.get(), bytes, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      fail("Cannot write temporary file", path_);
    }
    bytes += n;
    size -= static_cast<std::size_t>(n);
  }
}

void TempFile::close() {
  if (fd_ && !fd_.close()) fail("Cannot close temporary file", path_);
}

void TempFile::commit(const fs::path& destination) {
  close();
  if (::rename(path_.c_str(), destination.c_str()) != 0)
    throw fs::filesystem_error("Cannot replace file", path_, destination,
                               std::error_code(errno, std::generic_category()));
  committed_ = true;
}

std::string TempFile::uuidText() {
  std::array<unsigned char, 16> b{};
  fillRandom(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

}  // namespace updater
