// The page methods that list, stage, activate, delete and reset bundles. Switches and reloads go
// through the bundle reloader, so a failed change restores the store's pointers as they were and
// reloads that bundle. A method that changes the store answers once its change is on the disk, and
// rejects with BundleStore::kNotWrittenMessage and the system's reason when that write fails.
//
// Thread-safety: every method may be called from any thread; those that reload wait for main.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/previews/PreviewSessions.h"
#include "updater/plugin/scheduling/UpdateActivation.h"

#include <runtime/PluginCall.h>

namespace updater::plugin {

class BundleMethods {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  BundleMethods(UpdaterContext& context, BundleReloader& reloader, UpdateActivation& activation, PreviewSessions& previews)
      : context_(context), reloader_(reloader), activation_(activation), previews_(previews) {}

  // Page methods.
  void reload(const CallPtr& call);
  void next(const CallPtr& call);
  void set(const CallPtr& call);
  void deleteBundle(const CallPtr& call);
  void setBundleError(const CallPtr& call);
  void list(const CallPtr& call);
  void reset(const CallPtr& call);
  void current(const CallPtr& call);

  // Installs the staged next bundle when one may be applied now (as `reload` does first); true when
  // it was applied.
  bool applyStagedBundle();

 private:
  bool mayApplyStaged(const BundleInfo& current, const BundleInfo& next) const;
  BundleStore::Outcome applyStaged(const BundleInfo& next);
  BundleInfo recordOf(const std::optional<std::string>& id) const { return context_.core()->getBundleInfo(id); }
  BundleInfo nextRecord() const;
  BundleStore::Outcome clearNextPointer();
  static void rejectNotWritten(const CallPtr& call, const std::string& reason);

  UpdaterContext& context_;
  BundleReloader& reloader_;
  UpdateActivation& activation_;
  PreviewSessions& previews_;
};

}  // namespace updater::plugin
