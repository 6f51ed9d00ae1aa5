#include "platform/Container.h"

#include <sys/statvfs.h>

#include <cstdlib>
#include <memory>
#include <mutex>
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

void createFolder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw StartupError::inFile(folder, "cannot create the folder: " + ec.message());
  if (!isDirectory(folder)) throw StartupError::inFile(folder, "cannot create the folder: not a directory");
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

Container::Container(const Options& options)
    : resources_(absoluteOrThrow(options.resources.value_or(defaultResources()))),
      info_(AppInfo::load(resources_ / "Info.json")),
      root_(absoluteOrThrow(options.root ? *options.root : defaultRoot(info_.id))) {
  // Only now that Info.json has been checked is anything created.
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
  });
}

void Container::configure(const Options& options) {
  auto container = std::make_unique<Container>(options);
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
