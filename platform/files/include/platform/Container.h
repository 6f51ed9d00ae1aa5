// The application's container: one root folder holding Documents, Library (with Caches,
// Application Support, NoCloud and Preferences) and tmp, beside a read-only resource folder holding
// the builtin bundle ("public"), "halvio.config.json" and "Info.json". Some places in it are the
// engine's and never the page's: enginePlaces() lists them.
//
// The root defaults to $XDG_DATA_HOME/<app id> (or $HOME/.local/share/<app id> when XDG_DATA_HOME is
// unset, empty or relative); the resource folder defaults to the one given at build time. Tests pass
// both.
//
// The container is its owner's alone: its folders are made 0700. The process-wide container
// (configure()) is also held by this process alone, from then until it ends: a second process on
// it would rewrite the stores from its own memory. Holding it takes an exclusive lock on
// <root>/.halvio.lock (on the root folder itself where that file cannot be opened for writing, as
// in a read-only container), then, when the root is open to others (an older version made its
// containers 0755/0644), takes the group's and others' permissions off everything in it.
//
// Thread-safety: a Container never changes after construction, so its accessors are safe from any
// thread. configure() and shared() are safe to call concurrently.
#pragma once

#include "platform/AppInfo.h"
#include "platform/EnginePlaces.h"
#include "platform/StartupError.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What configure() throws when another process holds the container: one line naming it, and the
// holder's process id when it is known.
class ContainerInUse : public StartupError {
 public:
  using StartupError::StartupError;
};

class Container {
 public:
  struct Options {
    std::optional<std::filesystem::path> resources;  // unset: defaultResources()
    std::optional<std::filesystem::path> root;       // unset: defaultRoot(app id from Info.json)
  };

  // Makes the process-wide container and holds it. Reads <resources>/Info.json first and creates
  // the folders only once it is valid. Throws StartupError on a bad Info.json (nothing is created
  // then and the previous shared container, if any, stays) or when a folder cannot be created or
  // the container cannot be locked, and ContainerInUse when another process holds it (only the
  // root is made then; nothing in it is touched).
  // May be called again (tests do); references from earlier shared() calls stay valid and keep
  // describing the container they were taken from, whose lock stays held. A root this process
  // already holds is held once.
  static void configure(const Options& options);

  // REQUIRES: configure() has succeeded; throws std::logic_error otherwise, so that nothing lands
  // in a real home folder by accident.
  static const Container& shared();
  static bool isConfigured();

  // A standalone container, as configure() makes it (same checks, same errors) but not held: its
  // existing contents keep their permissions. For tests and tools that look into a container.
  explicit Container(const Options& options);

  Container(const Container&) = delete;
  Container& operator=(const Container&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path documents() const { return root_ / "Documents"; }
  std::filesystem::path library() const { return root_ / "Library"; }
  std::filesystem::path caches() const { return library() / "Caches"; }
  std::filesystem::path applicationSupport() const { return library() / "Application Support"; }
  std::filesystem::path noCloud() const { return library() / "NoCloud"; }
  std::filesystem::path preferences() const { return library() / "Preferences"; }
  std::filesystem::path tmp() const { return root_ / "tmp"; }

  // ---- the engine's places; their names are fixed, so that an installed application finds them
  static constexpr const char* kBundleDirectory = "NoCloud/zephra_built_snapshots";  // in Library
  static constexpr const char* kContentCacheName = "drovik_downloads";               // in Caches
  // Every name directly in Library that begins with this is the engine's: the archive downloads'
  // folder, the unpacking folders, the pending statistics.
  static constexpr const char* kEngineNamePrefix = "drovik_";
  static constexpr const char* kArchiveDownloadsName = "drovik_archives";  // in Library
  // The engine's files in Application Support (the default-channel state) begin with this.
  static constexpr const char* kEngineSupportFilePrefix = "HalvioUpdater.";
  // In the root: the lock that keeps the container to one process.
  static constexpr const char* kLockFileName = ".halvio.lock";

  // The installed bundles, one folder each.
  std::filesystem::path bundles() const { return library() / kBundleDirectory; }
  // The content-hash cache of downloaded files.
  std::filesystem::path contentCache() const { return caches() / kContentCacheName; }
  // The files of an archive download before it is unpacked.
  std::filesystem::path archiveDownloads() const { return library() / kArchiveDownloadsName; }
  // The web view's storage (localStorage, IndexedDB) and its caches.
  std::filesystem::path webViewData() const { return library() / "WebKit"; }
  std::filesystem::path webViewCaches() const { return caches() / "WebKit"; }
  // The application's defaults (the page's preferences among them) and the engine's own.
  std::filesystem::path applicationDefaultsFile() const { return preferences() / (appId() + ".json"); }
  std::filesystem::path engineDefaultsFile() const { return preferences() / (appId() + ".engine.json"); }

  std::filesystem::path lockFile() const { return root_ / kLockFileName; }

  // The one list of the engine's places above (the defaults files as their whole folder, and the
  // lock file).
  EnginePlaces enginePlaces() const;

  const std::filesystem::path& resources() const { return resources_; }
  std::filesystem::path builtinBundle() const { return resources_ / "public"; }
  std::filesystem::path configFile() const { return resources_ / "halvio.config.json"; }
  std::filesystem::path infoFile() const { return resources_ / "Info.json"; }

  const AppInfo& info() const { return info_; }
  const std::string& appId() const { return info_.id; }
  std::optional<std::string> appVersionName() const { return info_.shortVersion; }
  std::optional<std::string> appBuildNumber() const { return info_.build; }

  // <prefix>/share/<binary name> for an installed binary (in <prefix>/bin) that has one, else the
  // resource folder given at build time.
  static std::filesystem::path defaultResources();
  // $XDG_DATA_HOME/<appId>, else $HOME/.local/share/<appId>. Throws StartupError when neither
  // variable gives an absolute folder.
  static std::filesystem::path defaultRoot(const std::string& appId);

 private:
  Container(const Options& options, bool hold);

  std::filesystem::path resources_;
  AppInfo info_;
  std::filesystem::path root_;
};

// Bytes available to an unprivileged user on the file system holding `path` (statvfs f_bavail *
// f_frsize); std::nullopt when it cannot be examined. While an override is set, returns that value
// for every path (tests use it to play a full disk).
std::optional<std::uint64_t> freeSpace(const std::filesystem::path& path);
void setFreeSpaceOverride(std::optional<std::uint64_t> bytes);

// True only when the file system reports a directory at `path` (following symbolic links); false
// when it is something else, is missing or cannot be examined. Never throws.
bool isDirectory(const std::filesystem::path& path) noexcept;

}  // namespace platform
