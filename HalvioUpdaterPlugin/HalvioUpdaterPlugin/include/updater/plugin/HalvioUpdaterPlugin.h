// The plugin through which the page drives the update engine ("HalvioUpdater" on the page): its
// identity, its table of 50 page methods and its start-up, over components that each own their
// state: start-up, events, launch housekeeping, bundle methods, the download, update queries,
// channel methods with the default-channel state, settings, App Store queries, the update
// scheduling and the preview sessions.
//
// Ownership: the plugin owns its core and its components; the core's callbacks, timers, observers
// and queued work hold the plugin weakly (the launch clean-up thread holds it for its run).
// Teardown shuts the core down, which writes the pending statistics.
#pragma once

#include "updater/plugin/PluginEnvironment.h"

#include <runtime/Plugin.h>

#include <memory>

namespace updater::plugin {

class UpdaterContext;
struct UpdaterComponents;

class HalvioUpdaterPlugin : public runtime::Plugin {
 public:
  static constexpr const char* kIdentifier = "HalvioUpdaterPlugin";
  static constexpr const char* kJsName = "HalvioUpdater";

  // The standard environment (REQUIRES: platform::Container::configure() has succeeded).
  HalvioUpdaterPlugin();
  explicit HalvioUpdaterPlugin(PluginEnvironment environment);
  ~HalvioUpdaterPlugin() override;

  void load() override;

  UpdaterContext& context() const { return *context_; }
  UpdaterComponents& components() const { return *components_; }

 protected:
  MethodTable methodTable() const override;

 private:
  std::unique_ptr<UpdaterContext> context_;
  std::unique_ptr<UpdaterComponents> components_;
};

}  // namespace updater::plugin
