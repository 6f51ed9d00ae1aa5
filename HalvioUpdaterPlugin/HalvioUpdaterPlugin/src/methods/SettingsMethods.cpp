/*
 * Reads and changes settings at the page's request. Changing an address or the app id needs a
 * permission from the configuration, checked before the argument. A setter changes the running
 * value first; where persistence is switched on, it then writes the user defaults and leaves the
 * answer to resolveWhenWritten. The shake setters also schedule a refresh of the gesture after
 * changing their flag.
 */
#include "updater/plugin/methods/SettingsMethods.h"

namespace updater::plugin {

void SettingsMethods::rejectLogged(const CallPtr& call, const std::string& message) {
  context_.logger().error(message);
  call->reject(message);
}

// Shared by the three address setters, which differ in the defaults key and in where store puts
// the value. A missing url is rejected, but an empty text is passed on.
void SettingsMethods::setEndpoint(const CallPtr& call, const std::string& method, const char* defaultsKey,
                                  const std::function<void(const std::string&)>& store) {
  if (!context_.config().getBoolean("allowModifyUrl", false)) {
    context_.logger().error(method + " called without allowModifyUrl");
    call->reject(method + " called without allowModifyUrl set allowModifyUrl in your config to true to allow it");
    return;
  }
  auto url = call->getString("url");
  if (!url) {
    rejectLogged(call, method + " called without url");
    return;
  }
  // Takes effect at once, before the write, so the new address is already in use even if the write
  // then fails.
  store(*url);
  // Without persistence the change lasts for this run, and a value saved earlier under the key
  // stays as it was.
  if (context_.fields().settings.persistModifyUrl) {
    context_.defaults().set(defaultsKey, *url);
    context_.defaults().synchronize();
    context_.resolveWhenWritten(call, nullptr, UpdaterContext::kSettingsNotWritten);
    return;
  }
  call->resolve();
}

void SettingsMethods::setUpdateUrl(const CallPtr& call) {
  // The update address lives in the plugin's fields, while the statistics and channel addresses
  // are kept by the core.
  setEndpoint(call, "setUpdateUrl", updateUrlDefaultsKey,
              [this](const std::string& url) { context_.update([&](UpdaterFields& f) { f.updateUrl = url; }); });
}

void SettingsMethods::setStatsUrl(const CallPtr& call) {
  setEndpoint(call, "setStatsUrl", statsUrlDefaultsKey, [this](const std::string& url) { context_.core()->setStatsUrl(url); });
}

void SettingsMethods::setChannelUrl(const CallPtr& call) {
  setEndpoint(call, "setChannelUrl", channelUrlDefaultsKey,
              [this](const std::string& url) { context_.core()->setChannelUrl(url); });
}

// An empty customId is valid and clears the id: the core receives the empty text, and with
// persistence on the saved key is removed instead of being stored empty. Only a missing value is
// rejected.
void SettingsMethods::setCustomId(const CallPtr& call) {
  auto customId = call->getString("customId");
  if (!customId) {
    rejectLogged(call, "setCustomId called without customId");
    return;
  }
  context_.core()->setCustomId(*customId);
  if (context_.fields().settings.persistCustomId) {
    if (customId->empty()) context_.defaults().removeObject(customIdDefaultsKey);
    else context_.defaults().set(customIdDefaultsKey, *customId);
    context_.defaults().synchronize();
    context_.resolveWhenWritten(call, nullptr, UpdaterContext::kSettingsNotWritten);
    return;
  }
  call->resolve();
}

void SettingsMethods::getDeviceId(const CallPtr& call) { call->resolve({{"deviceId", context_.core()->deviceID()}}); }

void SettingsMethods::getPluginVersion(const CallPtr& call) {
  call->resolve({{"version", UpdaterContext::kPluginVersion}});
}

void SettingsMethods::getBuiltinVersion(const CallPtr& call) {
  call->resolve({{"version", context_.core()->versionBuild()}});
}

void SettingsMethods::getAppId(const CallPtr& call) { call->resolve({{"appId", context_.core()->appId()}}); }

// Hands the new id to the core and, unlike the address setters, writes nothing to the defaults
// here.
void SettingsMethods::setAppId(const CallPtr& call) {
  if (!context_.config().getBoolean("allowModifyAppId", false)) {
    context_.logger().error("setAppId called without allowModifyAppId");
    call->reject("setAppId called without allowModifyAppId set allowModifyAppId in your config to true to allow it");
    return;
  }
  auto appId = call->getString("appId");
  if (!appId) {
    rejectLogged(call, "setAppId called without appId");
    return;
  }
  context_.core()->setAppId(*appId);
  call->resolve();
}

// Reports the last failed bundle and forgets it. With no record, or an unknown one, the call
// resolves without a value, so the page should not expect a bundle in each answer.
void SettingsMethods::getFailedUpdate(const CallPtr& call) {
  auto failed = housekeeping_.readLastFailedBundle();
  if (failed && !failed->isUnknown()) {
    // Given once: told only once it is gone from the disk too.
    const auto taken = context_.core()->commit({{LaunchHousekeeping::lastFailedBundleDefaultsKey, nullptr}});
    // If the removal could not be written, the page gets the reason instead of the bundle, because
    // otherwise the same failure could be reported twice.
    if (taken.notWritten) call->reject(BundleStore::kNotWrittenMessage + *taken.notWritten);
    else call->resolve({{"bundle", failed->toJSON()}});
    return;
  }
  call->resolve();
}

void SettingsMethods::setShakeMenu(const CallPtr& call) {
  // Read without a default, so a missing parameter is told apart from false.
  auto enabled = call->getBool("enabled");
  if (!enabled) {
    rejectLogged(call, "setShakeMenu called without enabled parameter");
    return;
  }
  // Changed before the refresh is scheduled, so that the refresh finds the new value.
  context_.update([&](UpdaterFields& f) { f.shakeMenuEnabled = *enabled; });
  previews_.schedulePinchMenuGestureRefresh();
  context_.logger().info(std::string("Shake menu ") + (*enabled ? "enabled" : "disabled") + " with " +
                         context_.fields().settings.shakeMenuGesture + " gesture");
  call->resolve();
}

void SettingsMethods::isShakeMenuEnabled(const CallPtr& call) {
  // One copy of the fields serves both values, so they belong to the same moment.
  const auto f = context_.fields();
  call->resolve({{"enabled", f.shakeMenuEnabled}, {"gesture", f.settings.shakeMenuGesture}});
}

// Works like setShakeMenu on a flag of its own, so either feature can be switched without the
// other.
void SettingsMethods::setShakeChannelSelector(const CallPtr& call) {
  auto enabled = call->getBool("enabled");
  if (!enabled) {
    rejectLogged(call, "setShakeChannelSelector called without enabled parameter");
    return;
  }
  context_.update([&](UpdaterFields& f) { f.shakeChannelSelectorEnabled = *enabled; });
  previews_.schedulePinchMenuGestureRefresh();
  context_.logger().info(std::string("Shake channel selector ") + (*enabled ? "enabled" : "disabled"));
  call->resolve();
}

void SettingsMethods::isShakeChannelSelectorEnabled(const CallPtr& call) {
  call->resolve({{"enabled", context_.fields().shakeChannelSelectorEnabled}});
}

}  // namespace updater::plugin
