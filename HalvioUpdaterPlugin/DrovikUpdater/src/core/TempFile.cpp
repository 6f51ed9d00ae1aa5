#include "updater/TempFile.h"

#include "updater/records/SystemRandom.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace updater {
namespace fs = std::filesystem;

namespace {

// Bumped in a forked child, whose copies of the pools below must not hand out what the parent's do.
std::atomic<unsigned> forkGeneration{0};

// Random bytes for names, drawn from the system a few hundred at a time: a manifest download names
// a temporary file or two per file, on every thread at once.
void takeRandom(unsigned char* out, std::size_t size) {
  static std::once_flag registered;
  std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, [] { forkGeneration.fetch_add(1); }); });
  thread_local std::array<unsigned char, 512> pool{};
  thread_local std::size_t used = pool.size();
  thread_local unsigned generation = 0;
  if (generation != forkGeneration.load()) {
    generation = forkGeneration.load();
    used = pool.size();
  }
  if (size > pool.size()) return fillRandom(out, size);
  if (pool.size() - used < size) {
    fillRandom(pool.data(), pool.size());
    used = 0;
  }
  std::memcpy(out, pool.data() + used, size);
  std::memset(pool.data() + used, 0, size);  // handed out once
  used += size;
}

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
  if (!writeAll(fd_.get(), data, size)) fail("Cannot write temporary file", path_);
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
  takeRandom(b.data(), b.size());
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kDigits[b[i] >> 4];
    text += kDigits[b[i] & 0x0F];
  }
  return text;
}

}  // namespace updater
