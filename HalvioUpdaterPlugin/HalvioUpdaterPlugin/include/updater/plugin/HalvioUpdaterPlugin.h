// The plugin through which the page drives the update engine ("HalvioUpdater" on the page): its
// identity, its table of 50 page methods and its start-up, over components that each own their
// state: start-up, events, launch housekeeping, bundle methods, the download, update queries,
// channel methods with the default-channel state, settings, App Store queries, the update
// scheduling and the preview sessions.
//
// Ownership: the plugin owns its core and its components; the core's callbacks, timers, observers
// and queued work hold the plugin weakly (the launch clean-up thread holds it for its run).
// Teardown shuts the core down, which writes the pending statistics. The plugin may be let go of
// last on any thread, also while the process exits: the window parts its components hold (the
// loader's presenter, the pinch recogniser) are handed to the main queue to go there.
#pragma once

#include "updater/plugin/base/PluginEnvironment.h"

#include <runtime/Plugin.h>

#include <memory>

namespace updater::plugin {

class UpdaterContext;
struct UpdaterComponents;
struct PluginInspection;

class HalvioUpdaterPlugin : public runtime::Plugin {
 public:
  static constexpr const char* kIdentifier = "HalvioUpdaterPlugin";
  static constexpr const char* kJsName = "HalvioUpdater";

  // The standard environment (REQUIRES: platform::Container::configure() has succeeded).
  HalvioUpdaterPlugin();
  explicit HalvioUpdaterPlugin(PluginEnvironment environment);
  ~HalvioUpdaterPlugin() override;

  void load() override;
  std::vector<std::string> configurationKeys() const override;

 protected:
  MethodTable methodTable() const override;

 private:
  // The page reaches the components only through the method table; tests and benches look inside
  // through PluginInspection.
  friend struct PluginInspection;
  UpdaterComponents& components() const { return *components_; }

  std::unique_ptr<UpdaterContext> context_;
  std::unique_ptr<UpdaterComponents> components_;
};

// For tests and benches only: the plugin's context and components, to drive or watch one of them.
struct PluginInspection {
  static UpdaterContext& context(const HalvioUpdaterPlugin& plugin) { return *plugin.context_; }
  static UpdaterComponents& components(const HalvioUpdaterPlugin& plugin) { return plugin.components(); }
};

}  // namespace updater::plugin
