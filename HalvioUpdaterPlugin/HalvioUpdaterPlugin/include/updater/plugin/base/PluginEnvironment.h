// What the plugin needs from the machine beyond its configuration: where the core keeps its files,
// the application's identity, the Application Support folder, the App Store hosts and how a store
// page is opened. The application takes the standard one; tests build their own.
#pragma once

#include "updater/DrovikUpdater.h"

#include <platform/Container.h>
#include <platform/UserDefaults.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace updater::plugin {

struct PluginEnvironment {
  DrovikUpdater::Environment core;
  std::filesystem::path builtinFolder;                      // the application's "public" folder
  std::filesystem::path containerRoot;                      // what the page's error texts name paths relative to
  std::optional<std::string> appVersionName;                // "CFBundleShortVersionString"
  std::optional<std::string> appBuildNumber;                // "CFBundleVersion"
  std::optional<std::string> bundleIdentifier;              // "CFBundleIdentifier"
  std::optional<std::string> appDisplayName;                // "CFBundleDisplayName", when a text
  std::optional<std::filesystem::path> applicationSupport;  // none: the default-channel files are off
  // The device identifier (kept in the keychain by the standard environment).
  std::function<std::string()> deviceId;
  // Hosts of the store lookups and pages (scheme and authority, no trailing slash).
  std::string appStoreLookupBase = "https://itunes.apple.com";
  std::string appStorePageBase = "https://apps.apple.com";
  // Opens a URL with the desktop's default handler; true when it was handed over.
  std::function<bool(const std::string& url)> openUrl;

  // The shared container's, with the engine's own defaults store (its keys first moved over from the
  // application's store, once) and the standard keychain.
  // REQUIRES: platform::Container::configure() has succeeded.
  static PluginEnvironment standard();
  // A container's folders and identity over the given defaults; the device id comes from the
  // keychain unless the caller replaces it.
  static PluginEnvironment forContainer(const platform::Container& container, platform::UserDefaults& defaults);
};

}  // namespace updater::plugin
