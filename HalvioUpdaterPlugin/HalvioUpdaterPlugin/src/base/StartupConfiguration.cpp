/*
 * Reads the plugin's section of the instance configuration into one value, with defaults filled in
 * and numbers held to their limits. The update modes come from UpdateModes::parse, whose
 * complaints go to errors; raised numbers and unusable addresses are described in warnings. read()
 * does not stop at a bad setting: it goes on with a usable value or the text as given, and leaves
 * both lists to its caller. applyUpdateNow() is a separate step that changes the direct-update
 * fields of a configuration already read.
 */
#include "updater/plugin/base/StartupConfiguration.h"

#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"
#include "updater/plugin/base/UpdateModes.h"

#include "updater/client/ServiceAddress.h"

#include <runtime/InstanceConfiguration.h>

#include <nlohmann/json.hpp>

#include <algorithm>

namespace updater::plugin {

namespace {

// How the lines about the file name a key of this section.
std::string where(const char* key) {
  // For "updateUrl" this gives the file's name, a colon and "plugins.HalvioUpdater.updateUrl" in
  // quotes, ready for the rest of the sentence.
  return std::string(runtime::InstanceConfiguration::kFileName) + ": \"plugins.HalvioUpdater." + key + "\"";
}

}  // namespace

// The list is built on the first call and then shared. Nothing ties it to read(), so a key newly
// read there has to be added here by hand.
const std::vector<std::string>& StartupConfiguration::keys() {
  static const std::vector<std::string> keys{
      "disableJSLogging", "persistCustomId", "allowSetDefaultChannel", "persistDefaultChannelOnReinstall",
      "persistModifyUrl", "allowManualBundleError", "allowPreview", "version", "autoDeleteFailed",
      "autoDeletePrevious", "keepUrlPathAfterReload", "autoSplashscreen", "autoSplashscreenLoader",
      "autoSplashscreenTimeout", "updateUrl", "autoUpdate", "directUpdate", "appReadyTimeout", "responseTimeout",
      "resetWhenUpdate", "shakeMenu", "allowShakeChannelSelector", "shakeMenuGesture", "periodCheckDelay",
      "publicKey", "appId", "statsUrl", "channelUrl", "defaultChannel", "osLogging",
      // SettingsMethods
      "allowModifyUrl", "allowModifyAppId"};
  return keys;
}

void StartupConfiguration::applyUpdateNow() {
  // "onLaunch" is exactly that: at once in the first run of each process, then at the background.
  if (autoUpdateMode == "atBackground" || autoUpdateMode == "atInstall") {
    // autoUpdateMode keeps its value, so the pair may now differ, for example "atBackground"
    // beside "onLaunch". The modes "off" and "onlyDownload" are left alone, and "onLaunch" and
    // "always" are direct already.
    directUpdateMode = "onLaunch";
    directUpdate = true;
  }
}

StartupConfiguration StartupConfiguration::read(const runtime::PluginConfig& config,
                                                const std::optional<std::string>& appVersionName) {
  StartupConfiguration c;
  const std::string base = kDefaultServiceBase;
  c.disableJSLogging = config.getBoolean("disableJSLogging", false);
  c.persistCustomId = config.getBoolean("persistCustomId", false);
  c.allowSetDefaultChannel = config.getBoolean("allowSetDefaultChannel", true);
  c.persistDefaultChannelOnReinstall = config.getBoolean("persistDefaultChannelOnReinstall", true);
  c.persistModifyUrl = config.getBoolean("persistModifyUrl", false);
  c.allowManualBundleError = config.getBoolean("allowManualBundleError", false);
  c.allowPreview = config.getBoolean("allowPreview", false);
  // Without the key the application's own version name is used; the field stays unset if that is
  // absent too.
  c.version = config.getString("version", appVersionName);
  c.autoDeleteFailed = config.getBoolean("autoDeleteFailed", true);
  c.autoDeletePrevious = config.getBoolean("autoDeletePrevious", true);
  c.keepUrlPathAfterReload = config.getBoolean("keepUrlPathAfterReload", false);
  c.autoSplashscreen = config.getBoolean("autoSplashscreen", false);
  c.autoSplashscreenLoader = config.getBoolean("autoSplashscreenLoader", false);
  c.autoSplashscreenTimeout = clampMilliseconds(config.getInt("autoSplashscreenTimeout", 10000));
  // getString returns an optional even when given a default, so value_or repeats the default to
  // get a plain string.
  c.updateUrl = config.getString("updateUrl", base + "/updates").value_or(base + "/updates");

  // The four mode fields are taken over together because parse() derives them from one another;
  // setting one alone would let them disagree.
  UpdateModes modes = UpdateModes::parse(config);
  c.autoUpdateMode = modes.autoUpdateMode;
  c.autoUpdate = modes.autoUpdate;
  c.directUpdateMode = modes.directUpdateMode;
  c.directUpdate = modes.directUpdate;
  c.errors = modes.errors;

  // The configured number is kept beside the clamped one because the warning quotes it: 500 is
  // reported as 500, with 1000 in use.
  const std::int64_t appReadyTimeout = config.getInt("appReadyTimeout", 10000);
  c.appReadyTimeout = clampMilliseconds(appReadyTimeout, 1000);
  if (appReadyTimeout < 1000)
    c.warnings.push_back(where("appReadyTimeout") + " is " + std::to_string(appReadyTimeout) +
                         ", below the least, 1000 ms; using 1000");
  c.responseTimeout = static_cast<double>(config.getInt("responseTimeout", 20));
  c.resetWhenUpdate = config.getBoolean("resetWhenUpdate", true);
  c.shakeMenu = config.getBoolean("shakeMenu", false);
  c.allowShakeChannelSelector = config.getBoolean("allowShakeChannelSelector", false);
  c.shakeMenuGesture = normalizeShakeMenuGesture(config.getString("shakeMenuGesture", "shake"));
  std::int64_t period = config.getInt("periodCheckDelay", 0);
  // Zero and negative values turn the check off without a warning; 1 to 599 are raised to 600 with
  // one. So -5 gives 0 and 60 gives 600.
  c.periodCheckDelay = period <= 0 ? 0 : clampSeconds(period, 600);
  if (period > 0 && period < 600)
    c.warnings.push_back(where("periodCheckDelay") + " is " + std::to_string(period) +
                         ", below the least, 600 s (0 turns the periodic check off); using 600");
  c.publicKey = config.getString("publicKey").value_or("");
  // Unlike publicKey, where absent and empty become the same, an absent appId stays unset.
  c.appId = config.getString("appId");
  c.statsUrl = config.getString("statsUrl", base + "/stats").value_or(base + "/stats");
  c.channelUrl = config.getString("channelUrl", base + "/channel_self").value_or(base + "/channel_self");
  c.defaultChannel = config.getString("defaultChannel", "").value_or("");
  c.osLogging = config.getBoolean("osLogging", true);
  // An empty address turns its use off; any other the client cannot ask fails each time, quietly
  // for all the user sees, so it is named once here.
  const struct {
    const char* key;
    // A reference into c, not a copy: the table must not outlive this function, and the address
    // fields must have their final values before it is used.
    const std::string& value;
    const char* consequence;
  } addresses[] = {{"updateUrl", c.updateUrl, "no update check can reach the service"},
                   {"statsUrl", c.statsUrl, "no statistics can be sent"},
                   {"channelUrl", c.channelUrl, "no channel can be set or read"}};
  // Each bad address adds its own warning but stays in the configuration. Dumping it as JSON
  // quotes it and escapes control characters, which keeps the warning on one line.
  for (const auto& address : addresses)
    if (!address.value.empty() && !isServiceAddress(address.value))
      c.warnings.push_back(where(address.key) + " is " + nlohmann::json(address.value).dump() +
                           ", not an address with http:// or https:// and a host; " + address.consequence);
  return c;
}

}  // namespace updater::plugin
