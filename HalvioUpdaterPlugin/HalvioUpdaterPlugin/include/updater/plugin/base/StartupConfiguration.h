// The plugin's settings as its section of "halvio.config.json" gives them: every key with its
// default and clamp, read once at start-up. A value of the wrong type reads as the default.
//
// A plain value.
#pragma once

#include <runtime/PluginConfig.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace updater::plugin {

struct StartupConfiguration {
  // The update service's address when the configuration names none: the project's own service
  // (tools/update-server) on its demo port, so an unconfigured build talks to nothing outside.
  static constexpr const char* kDefaultServiceBase = "http://127.0.0.1:8765";

  bool disableJSLogging = false;
  bool persistCustomId = false;
  bool allowSetDefaultChannel = true;
  bool persistDefaultChannelOnReinstall = true;
  bool persistModifyUrl = false;
  bool allowManualBundleError = false;
  bool allowPreview = false;
  std::optional<std::string> version;  // "version", else the application's version name
  bool autoDeleteFailed = true;
  bool autoDeletePrevious = true;
  bool keepUrlPathAfterReload = false;
  bool autoSplashscreen = false;
  bool autoSplashscreenLoader = false;
  std::int64_t autoSplashscreenTimeout = 10000;  // ms, 0 to kLongestWaitMs
  std::string updateUrl;
  std::string autoUpdateMode = "off";
  std::string directUpdateMode = "false";
  bool autoUpdate = false;
  bool directUpdate = false;
  std::int64_t appReadyTimeout = 10000;  // ms, 1000 to kLongestWaitMs
  double responseTimeout = 20;           // s
  bool resetWhenUpdate = true;
  bool shakeMenu = false;
  bool allowShakeChannelSelector = false;
  std::string shakeMenuGesture = "shake";
  std::int64_t periodCheckDelay = 0;  // s: 0 (off) or 600 to kLongestWaitSeconds
  std::string publicKey;
  std::optional<std::string> appId;  // "appId" of the plugin section, when it is a text
  std::string statsUrl;
  std::string channelUrl;
  std::string defaultChannel;
  bool osLogging = true;
  // Error lines the reading produced (invalid mode texts), to be logged by the caller.
  std::vector<std::string> errors;
  // Warning lines about the file, each naming its key: a value raised to its least, a service
  // address the engine cannot ask. Logged by the caller, once.
  std::vector<std::string> warnings;

  static StartupConfiguration read(const runtime::PluginConfig& config,
                                   const std::optional<std::string>& appVersionName);
  // The launch option "updateNow" (the shell's --update-now): the first update run of the process
  // applies what it finds at once in each mode that applies updates at all; "off" and
  // "onlyDownload" stay as configured.
  void applyUpdateNow();
  // Every key of the section the plugin reads (here, and the two that the settings methods read
  // when the page calls them); the application's start warns about any other.
  static const std::vector<std::string>& keys();
};

}  // namespace updater::plugin
