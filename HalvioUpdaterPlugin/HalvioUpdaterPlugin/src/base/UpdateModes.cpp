/*
 * Works out one consistent set of update modes from the settings autoUpdate and directUpdate. A
 * mode named in autoUpdate decides alone; directUpdate is read only when autoUpdate is a plain
 * switch that is on. The remaining fields are then derived from autoUpdateMode, and words that are
 * not understood are reported in errors.
 */
#include "updater/plugin/base/UpdateModes.h"

#include "updater/plugin/base/PluginHelpers.h"

namespace updater::plugin {

namespace {

bool isDirectMode(const std::string& mode) { return mode == "atInstall" || mode == "onLaunch" || mode == "always"; }

// nullopt means the value is not text, which sends the callers on to getBoolean.
std::optional<std::string> textAt(const runtime::PluginConfig& config, const std::string& key) {
  auto value = config.value(key);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

std::string UpdateModes::parseDirectUpdate(const runtime::PluginConfig& config, std::vector<std::string>& errors) {
  auto text = textAt(config, "directUpdate");
  if (!text) return config.getBoolean("directUpdate", false) ? "always" : "false";
  if (*text == "true") return "always";
  if (*text == "false" || isDirectMode(*text)) return *text;
  errors.push_back("Invalid directUpdate value: \"" + *text +
                   "\". Supported values are: false, true, \"always\", \"atInstall\", \"onLaunch\". Defaulting to "
                   "\"false\".");
  return "false";
}

UpdateModes UpdateModes::parse(const runtime::PluginConfig& config) {
  UpdateModes modes;
  auto text = textAt(config, "autoUpdate");
  if (text && !text->empty() && *text != "true" && *text != "false") {
    modes.autoUpdateMode = normalizeAutoUpdateMode(*text);
    // A changed word was not a known mode: "weekly" comes back as "atBackground" and is reported,
    // while "off" comes back as itself.
    if (modes.autoUpdateMode != *text)
      modes.errors.push_back("Invalid autoUpdate value: \"" + *text +
                             "\". Supported values are: true, false, \"off\", \"atBackground\", \"atInstall\", "
                             "\"onLaunch\", \"always\", \"onlyDownload\". Defaulting to \"atBackground\".");
  } else {
    bool on = text ? *text == "true" : config.getBoolean("autoUpdate", true);
    if (!on) {
      modes.autoUpdateMode = "off";
    } else {
      std::string direct = parseDirectUpdate(config, modes.errors);
      // With autoUpdate on, directUpdate true gives "always", and "false" gives "atBackground".
      modes.autoUpdateMode = isDirectMode(direct) ? direct : "atBackground";
    }
  }
  modes.autoUpdate = modes.autoUpdateMode != "off";
  // "onlyDownload" is no direct mode: it leaves autoUpdate true, directUpdateMode "false" and
  // directUpdate false.
  modes.directUpdateMode = isDirectMode(modes.autoUpdateMode) ? modes.autoUpdateMode : "false";
  modes.directUpdate = isDirectMode(modes.directUpdateMode);
  return modes;
}

}  // namespace updater::plugin
