// The automatic-update mode and the direct-update mode, from the configuration keys "autoUpdate"
// and "directUpdate" (each a boolean or a text). Read once at start-up; part of the update
// scheduling, which decides with these when a downloaded bundle is applied.
#pragma once

#include <runtime/PluginConfig.h>

#include <string>
#include <vector>

namespace updater::plugin {

struct UpdateModes {
  std::string autoUpdateMode = "off";     // off, atBackground, atInstall, onLaunch, always, onlyDownload
  std::string directUpdateMode = "false";  // false, atInstall, onLaunch, always
  bool autoUpdate = false;
  bool directUpdate = false;
  std::vector<std::string> errors;  // the lines for invalid texts

  static UpdateModes parse(const runtime::PluginConfig& config);
  // "false", "atInstall", "onLaunch" or "always"; an invalid text adds an error line.
  static std::string parseDirectUpdate(const runtime::PluginConfig& config, std::vector<std::string>& errors);
};

}  // namespace updater::plugin
