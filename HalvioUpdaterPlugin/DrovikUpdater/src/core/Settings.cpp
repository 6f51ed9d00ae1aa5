/*
 * Collects the folders, build number and user defaults of a platform container into an
 * Environment, then builds the Settings from it. Construction throws StartupError when the library
 * folder, the caches folder or the defaults are missing.
 */
#include "updater/Settings.h"

#include <platform/StartupError.h>

#include <sys/utsname.h>

namespace updater {
namespace {

std::string operatingSystemVersion() {
  struct utsname name {};
  // A failed call yields an empty text rather than stopping start-up.
  if (::uname(&name) != 0) return "";
  return name.release;
}

platform::UserDefaults& requireDefaults(const Environment& environment) {
  if (environment.libraryDir.empty()) throw platform::StartupError("The application's library folder is missing");
  if (environment.cachesDir.empty()) throw platform::StartupError("The application's caches folder is missing");
  if (!environment.defaults) throw platform::StartupError("The application's user defaults are missing");
  return *environment.defaults;
}

}  // namespace

Environment Environment::standard() { return of(platform::Container::shared(), platform::UserDefaults::engine()); }

Environment Environment::of(const platform::Container& container, platform::UserDefaults& defaults) {
  // The environment keeps only the address of the defaults, so they must outlive it. A missing
  // build number becomes an empty text.
  return Environment{container.library(), container.caches(), container.archiveDownloads(), &defaults,
                     container.appBuildNumber().value_or(""), container.builtinBundle()};
}

// The environment is checked while defaults_ is initialised; a throw there means no Settings
// object comes into being, so a cache path built on an empty folder is never used.
Settings::Settings(Environment environment)
    : versionCode_(environment.versionCode),
      versionOs_(operatingSystemVersion()),
      libraryDir_(environment.libraryDir),
      cacheFolder_(environment.cachesDir / kCacheFolderName),
      documentsDir_(environment.documentsDir),
      builtinFolder_(environment.builtinFolder),
      defaults_(requireDefaults(environment)) {
  // Quiet until the owner configures it.
  logger_.setLevel(LogLevel::silent);
}

}  // namespace updater
