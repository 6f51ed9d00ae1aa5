/*
 * Gathers the paths, versions, ids and system hooks that the plugin needs from the application's
 * container. standard uses the shared container and the engine's own store, moving older keys
 * there first; forContainer does the gathering for any container and store.
 */
#include "updater/plugin/base/PluginEnvironment.h"

#include "updater/DeviceIdHelper.h"
#include "updater/plugin/base/EngineDefaults.h"

#include <platform/Keychain.h>

#include <gio/gio.h>

namespace updater::plugin {

namespace {

bool openWithDefaultHandler(const std::string& url) {
  // GLib allocates the error on failure, so it is freed here; the caller learns only whether the
  // launch succeeded.
  GError* error = nullptr;
  gboolean ok = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (error) g_error_free(error);
  return ok;
}

}  // namespace

PluginEnvironment PluginEnvironment::forContainer(const platform::Container& container,
                                                  platform::UserDefaults& defaults) {
  PluginEnvironment env;
  env.core = Environment::of(container, defaults);
  env.builtinFolder = container.builtinBundle();
  env.containerRoot = container.root();
  env.appVersionName = container.appVersionName();
  env.appBuildNumber = container.appBuildNumber();
  env.bundleIdentifier = container.appId();
  const auto& raw = container.info().raw;
  // The display name is optional: a missing or non-string entry leaves the field at its default.
  if (raw.is_object() && raw.contains("CFBundleDisplayName") && raw["CFBundleDisplayName"].is_string())
    env.appDisplayName = raw["CFBundleDisplayName"].get<std::string>();
  env.applicationSupport = container.applicationSupport();
  // The closure keeps a plain pointer, so the store must outlive the environment and its copies.
  // The device id is worked out when deviceId is called, not here.
  platform::UserDefaults* store = &defaults;
  env.deviceId = [store] {
    // A keychain of its own: quiet (the helper names the cause in one line) and not shared with a
    // page's SecureStorage calls.
    const auto& shared = platform::Keychain::shared();
    auto keychain = std::make_shared<platform::Keychain>(shared.appId(), shared.collection());
    keychain->setLogsFailures(false);
    return DeviceIdHelper::startUpDeviceId(std::move(keychain), *store);
  };
  env.openUrl = openWithDefaultHandler;
  return env;
}

PluginEnvironment PluginEnvironment::standard() {
  const auto& container = platform::Container::shared();
  auto& engine = platform::UserDefaults::engine();
  // Runs before the environment is built, so that whatever reads the engine's store finds the
  // moved keys.
  EngineDefaults::moveOnce(container, platform::UserDefaults::standard(), engine);
  return forContainer(container, engine);
}

}  // namespace updater::plugin
