#include "platform/Container.h"

#include "platform/Log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#ifndef HALVIO_DEFAULT_RESOURCES
#error "HALVIO_DEFAULT_RESOURCES must name the default resource folder"
#endif

namespace fs = std::filesystem;

namespace platform {
namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

// Every container ever configured stays alive, so a reference from shared() never dangles when a
// test configures again.
std::vector<std::unique_ptr<Container>>& configured() {
  static auto* list = new std::vector<std::unique_ptr<Container>>();
  return *list;
}

fs::path absoluteOrThrow(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec);
  if (ec) throw StartupError::inFile(path, "cannot make the path absolute: " + ec.message());
  return out.lexically_normal();
}

std::string errnoText(int error) { return std::strerror(error); }

// Syncs the folder above a folder just made, so that a crash does not take the new one, and what
// is written into it, away. A file system that cannot sync folders (EINVAL) leaves nothing to do.
void syncFolderAbove(const fs::path& made) {
  const fs::path above = made.parent_path();
  int fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int error = fd < 0 ? errno : ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  if (fd >= 0) ::close(fd);
  // The folder is there and usable; only a crash soon after could lose it.
  if (error)
    log::system(log::Priority::Warning, "Container",
                "could not sync " + above.string() + " after making " + made.string() + ": " + errnoText(error));
}

// One of the container's folders, made 0700 when missing; the folder above it must exist.
void createFolder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) == 0) syncFolderAbove(folder);
  else if (errno != EEXIST) throw StartupError::inFile(folder, "cannot create the folder: " + errnoText(errno));
  if (!isDirectory(folder)) throw StartupError::inFile(folder, "cannot create the folder: not a directory");
}

// The folders above the root are the user's and keep the usual modes; the root is the container's.
void createRoot(const fs::path& root) {
  std::error_code ec;
  fs::create_directories(root.parent_path(), ec);
  if (ec) throw StartupError::inFile(root, "cannot create the folder: " + ec.message());
  createFolder(root);
}

// The locks this process holds, by the file they lock; open until the process ends.
std::mutex& heldMutex() {
  static std::mutex m;
  return m;
}

std::map<std::pair<dev_t, ino_t>, int>& held() {
  static auto* locks = new std::map<std::pair<dev_t, ino_t>, int>();
  return *locks;
}

// The process id the holder wrote into the lock file, or nothing.
std::string holderOf(int fd) {
  char buffer[24] = {};
  ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text;
  for (ssize_t i = 0; i < n && buffer[i] >= '0' && buffer[i] <= '9'; ++i) text += buffer[i];
  return text;
}

// Takes the container for this process (see the header); a root it holds already is held once.
void hold(const fs::path& root, const fs::path& lockFile) {
  int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool onFile = fd >= 0;
  if (!onFile) {
    const int error = errno;
    fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw StartupError::inFile(root, "cannot lock the container: " + errnoText(error));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    const int error = errno;
    ::close(fd);
    throw StartupError::inFile(root, "cannot lock the container: " + errnoText(error));
  }
  std::lock_guard lock(heldMutex());
  const std::pair key{status.st_dev, status.st_ino};
  if (auto it = held().find(key); it != held().end()) {
    // The same file, unless that one was deleted and its number given to this one.
    struct stat before {};
    if (::fstat(it->second, &before) == 0 && before.st_nlink > 0) {
      ::close(fd);
      return;
    }
    ::close(it->second);
    held().erase(it);
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string holder = onFile ? holderOf(fd) : "";
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw ContainerInUse(root.string() + ": the container is in use by " +
                           (holder.empty() ? "another process" : "process " + holder) +
                           "; one process at a time may use it");
    throw StartupError::inFile(root, "cannot lock the container: " + errnoText(error));
  }
  if (onFile) {
    // Only for the message of a process that finds it taken; the lock is what counts.
    const std::string pid = std::to_string(::getpid()) + "\n";
    const bool noted = ::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) == ssize_t(pid.size());
    (void)noted;
  }
  held()[key] = fd;
}

// Takes the group's and others' permissions off `path` and everything below it, the folder itself
// last. Links are left as they are and never followed: what they point at need not be the
// container's.
void tighten(const fs::path& path, const fs::file_status& status, std::vector<std::string>& failures) {
  if (status.type() == fs::file_type::directory) {
    std::error_code ec;
    fs::directory_iterator it(path, ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      auto entry = it->symlink_status(ec);
      if (ec) break;
      if (entry.type() != fs::file_type::symlink) tighten(it->path(), entry, failures);
    }
    if (ec) failures.push_back(path.string() + ": " + ec.message());
  }
  const auto mode = static_cast<mode_t>(status.permissions() & fs::perms::mask);
  if ((mode & 077) != 0 && ::fchmodat(AT_FDCWD, path.c_str(), mode & ~077, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (error != EOPNOTSUPP) failures.push_back(path.string() + ": " + errnoText(error));  // else a link now
  }
}

// A root that is its owner's alone was tightened at an earlier start (the root goes last, so a start
// cut short does it again), and what was made in it since was made owner-only: the walk through a
// container of many bundles is made once.
void tightenContainer(const fs::path& root) {
  std::vector<std::string> failures;
  std::error_code ec;
  // The root may be a link to the folder it uses.
  const fs::path real = fs::canonical(root, ec);
  const auto status = fs::status(real, ec);
  if (ec) failures.push_back(root.string() + ": " + ec.message());
  else if ((status.permissions() & (fs::perms::group_all | fs::perms::others_all)) != fs::perms::none)
    tighten(real, status, failures);
  if (failures.empty()) return;
  // The container still runs; what stays open to others is the user's to see to.
  log::system(log::Priority::Warning, "Container",
              "could not make " + std::to_string(failures.size()) + " entries of the container " + root.string() +
                  " its owner's alone; the first: " + failures.front());
}

std::mutex& freeSpaceMutex() {
  static std::mutex m;
  return m;
}

std::optional<std::uint64_t>& freeSpaceOverride() {
  static std::optional<std::uint64_t> value;
  return value;
}

}  // namespace

Container::Container(const Options& options) : Container(options, false) {}

Container::Container(const Options& options, bool holds)
    : resources_(absoluteOrThrow(options.resources.value_or(defaultResources()))),
      info_(AppInfo::load(resources_ / "Info.json")),
      root_(absoluteOrThrow(options.root ? *options.root : defaultRoot(info_.id))) {
  // Only now that Info.json has been checked is anything created, and only the root before the
  // container is held.
  createRoot(root_);
  if (holds) {
    hold(root_, lockFile());
    tightenContainer(root_);
  }
  for (const fs::path& folder :
       {documents(), library(), caches(), applicationSupport(), noCloud(), preferences(), tmp(), archiveDownloads()})
    createFolder(folder);
}

EnginePlaces Container::enginePlaces() const {
  return EnginePlaces({
      {bundles(), "", "the installed bundles"},
      {contentCache(), "", "the content-hash cache"},
      {library(), kEngineNamePrefix, "the archive downloads, the unpacking folders and the pending statistics"},
      {applicationSupport(), kEngineSupportFilePrefix, "the default-channel state"},
      {preferences(), "", "the defaults stores, the application's and the engine's"},
      {webViewData(), "", "the web view's storage"},
      {webViewCaches(), "", "the web view's caches"},
      {root(), kLockFileName, "the lock that keeps the container to one process"},
  });
}

void Container::configure(const Options& options) {
  auto container = std::unique_ptr<Container>(new Container(options, true));
  std::lock_guard lock(sharedMutex());
  configured().push_back(std::move(container));
}

const Container& Container::shared() {
  std::lock_guard lock(sharedMutex());
  if (configured().empty()) throw std::logic_error("Container::shared() called before Container::configure()");
  return *configured().back();
}

bool Container::isConfigured() {
  std::lock_guard lock(sharedMutex());
  return !configured().empty();
}

fs::path Container::defaultResources() {
  // An installed binary (<prefix>/bin) finds its resources in <prefix>/share/<its name>; one in the
  // build folder uses the sources' app/.
  std::error_code ec;
  const fs::path binary = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const fs::path installed = binary.parent_path().parent_path() / "share" / binary.filename() / "Info.json";
    if (binary.parent_path().filename() == "bin" && fs::is_regular_file(installed, ec)) return installed.parent_path();
  }
  return fs::path(HALVIO_DEFAULT_RESOURCES);
}

fs::path Container::defaultRoot(const std::string& appId) {
  // XDG base directories ignore relative values.
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
    return fs::path(xdg) / appId;
  if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute())
    return fs::path(home) / ".local" / "share" / appId;
  throw StartupError("cannot place the container of " + appId +
                     ": neither XDG_DATA_HOME nor HOME names an absolute folder");
}

std::optional<std::uint64_t> freeSpace(const fs::path& path) {
  {
    std::lock_guard lock(freeSpaceMutex());
    if (freeSpaceOverride()) return freeSpaceOverride();
  }
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

void setFreeSpaceOverride(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(freeSpaceMutex());
  freeSpaceOverride() = bytes;
}

bool isDirectory(const fs::path& path) noexcept {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && status.type() == fs::file_type::directory;
}

}  // namespace platform
