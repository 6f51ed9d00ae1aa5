/*
 * Ties the updater to the runtime: it registers the plugin, builds its context and components, and
 * maps the method names the page uses to component methods. The registration factory constructs
 * the plugin, load hands over to the startup component, and from then on calls arrive through the
 * method table. The context holds what the components share and has to outlive them, which sets
 * the order in both the constructor and the destructor. The update logic itself sits in the
 * components.
 */
#include "updater/plugin/HalvioUpdaterPlugin.h"

#include "updater/plugin/UpdaterComponents.h"

#include <runtime/PluginRegistry.h>

#include <runtime/RuntimeLog.h>

namespace updater::plugin {

namespace {

// Registered with every application that links the plugin. A core that cannot be made (no
// container, an unusable library folder) leaves the page without the plugin rather than stop the
// application.
const runtime::PluginRegistration registration(HalvioUpdaterPlugin::kJsName, []() -> std::shared_ptr<runtime::Plugin> {
  // The constructor throws when the core cannot be made; catching it here keeps the exception from
  // leaving the factory. The null pointer tells the registry that there is no instance.
  try {
    return std::make_shared<HalvioUpdaterPlugin>();
  } catch (const std::exception& e) {
    runtime::logError(std::string("HalvioUpdater is unavailable: ") + e.what());
    return nullptr;
  }
});

}  // namespace

// Uses the standard environment; the other constructor accepts a different one, so the plugin can
// be built on other surroundings without changing this class.
HalvioUpdaterPlugin::HalvioUpdaterPlugin() : HalvioUpdaterPlugin(PluginEnvironment::standard()) {}

// The components are built on *context_, so the context must exist first. C++ initialises members
// in the order the class declares them, whatever the order of this list, so context_ has to stay
// declared before components_.
HalvioUpdaterPlugin::HalvioUpdaterPlugin(PluginEnvironment environment)
    : Plugin(kIdentifier, kJsName),
      context_(std::make_unique<UpdaterContext>(*this, std::move(environment))),
      components_(std::make_unique<UpdaterComponents>(*context_)) {}

// The core is shut down while the components still exist. They are then released by hand, because
// they were built on the context and must be gone before its own member is destroyed.
HalvioUpdaterPlugin::~HalvioUpdaterPlugin() {
  // Statistics stop and the queue is written before anything else goes.
  context_->core()->shutdown();
  components_.reset();
}

// Construction alone does not start the updater; startup waits for this call.
void HalvioUpdaterPlugin::load() { components_->startup.load(); }

std::vector<std::string> HalvioUpdaterPlugin::configurationKeys() const { return StartupConfiguration::keys(); }

runtime::Plugin::MethodTable HalvioUpdaterPlugin::methodTable() const {
  // Each entry forwards to its component; the component answers the call.
  auto to = [](std::string name, auto component, auto fn) {
    // component is a pointer to a member of UpdaterComponents and fn a pointer to one of that
    // member's methods. Both are captured by value, and the plugin comes in as self at call time,
    // so an entry holds no pointer to an instance. The entry for "list" thus runs
    // components().bundles.list(call).
    return MethodEntry{std::move(name), runtime::ReturnType::Promise, [component, fn](Plugin& self, const CallPtr& call) {
                         // The static cast is unchecked, so the table may only be used with a
                         // HalvioUpdaterPlugin as self.
                         auto& c = static_cast<HalvioUpdaterPlugin&>(self).components();
                         ((c.*component).*fn)(call);
                       }};
  };
  using C = UpdaterComponents;
  // The strings are the names the page calls, so changing one breaks its callers, while the C++
  // method behind it can be renamed freely. "delete" maps to deleteBundle because delete is a
  // reserved word in C++. A method and its component must belong together, or the entry does not
  // compile.
  return {
      to("download", &C::download, &DownloadMethod::download),
      to("setUpdateUrl", &C::settings, &SettingsMethods::setUpdateUrl),
      to("setStatsUrl", &C::settings, &SettingsMethods::setStatsUrl),
      to("setChannelUrl", &C::settings, &SettingsMethods::setChannelUrl),
      to("set", &C::bundles, &BundleMethods::set),
      to("startPreviewSession", &C::previews, &PreviewSessions::startPreviewSession),
      to("listPreviews", &C::previewLibrary, &PreviewLibrary::listPreviews),
      to("setPreview", &C::previews, &PreviewSessions::setPreview),
      to("resetPreview", &C::previews, &PreviewSessions::resetPreview),
      to("deletePreview", &C::previewLibrary, &PreviewLibrary::deletePreview),
      to("checkPreviewUpdate", &C::previewLibrary, &PreviewLibrary::checkPreviewUpdate),
      to("updatePreview", &C::previewLibrary, &PreviewLibrary::updatePreview),
      to("list", &C::bundles, &BundleMethods::list),
      to("delete", &C::bundles, &BundleMethods::deleteBundle),
      to("setBundleError", &C::bundles, &BundleMethods::setBundleError),
      to("reset", &C::bundles, &BundleMethods::reset),
      to("current", &C::bundles, &BundleMethods::current),
      to("reload", &C::bundles, &BundleMethods::reload),
      to("notifyAppReady", &C::watchdog, &AppReadyWatchdog::notifyAppReady),
      to("setMultiDelay", &C::delays, &DelayUpdateUtils::setMultiDelay),
      to("cancelDelay", &C::delays, &DelayUpdateUtils::cancelDelay),
      to("getLatest", &C::queries, &UpdateQueries::getLatest),
      to("getMissingBundleFiles", &C::queries, &UpdateQueries::getMissingBundleFiles),
      to("getBundleDownloadSize", &C::queries, &UpdateQueries::getBundleDownloadSize),
      to("triggerUpdateCheck", &C::queries, &UpdateQueries::triggerUpdateCheck),
      to("setChannel", &C::channels, &ChannelMethods::setChannel),
      to("unsetChannel", &C::channels, &ChannelMethods::unsetChannel),
      to("reportWebViewError", &C::diagnostics, &WebViewDiagnostics::reportWebViewError),
      to("getChannel", &C::channels, &ChannelMethods::getChannel),
      to("listChannels", &C::channels, &ChannelMethods::listChannels),
      to("setCustomId", &C::settings, &SettingsMethods::setCustomId),
      to("getDeviceId", &C::settings, &SettingsMethods::getDeviceId),
      to("getPluginVersion", &C::settings, &SettingsMethods::getPluginVersion),
      to("next", &C::bundles, &BundleMethods::next),
      to("isAutoUpdateEnabled", &C::activation, &UpdateActivation::isAutoUpdateEnabled),
      to("getBuiltinVersion", &C::settings, &SettingsMethods::getBuiltinVersion),
      to("isAutoUpdateAvailable", &C::activation, &UpdateActivation::isAutoUpdateAvailable),
      to("getNextBundle", &C::lifecycle, &LifecycleTriggers::getNextBundle),
      to("getFailedUpdate", &C::settings, &SettingsMethods::getFailedUpdate),
      to("setShakeMenu", &C::settings, &SettingsMethods::setShakeMenu),
      to("isShakeMenuEnabled", &C::settings, &SettingsMethods::isShakeMenuEnabled),
      to("setShakeChannelSelector", &C::settings, &SettingsMethods::setShakeChannelSelector),
      to("isShakeChannelSelectorEnabled", &C::settings, &SettingsMethods::isShakeChannelSelectorEnabled),
      to("getAppId", &C::settings, &SettingsMethods::getAppId),
      to("setAppId", &C::settings, &SettingsMethods::setAppId),
      to("getAppUpdateInfo", &C::appStore, &AppStoreQueries::getAppUpdateInfo),
      to("openAppStore", &C::appStore, &AppStoreQueries::openAppStore),
      to("performImmediateUpdate", &C::appStore, &AppStoreQueries::performImmediateUpdate),
      to("startFlexibleUpdate", &C::appStore, &AppStoreQueries::startFlexibleUpdate),
      to("completeFlexibleUpdate", &C::appStore, &AppStoreQueries::completeFlexibleUpdate),
  };
}

}  // namespace updater::plugin
