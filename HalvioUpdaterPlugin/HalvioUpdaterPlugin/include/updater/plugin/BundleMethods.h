// The page methods that list, stage, activate, delete and reset bundles, and the reloads that point
// the web view at the current bundle. Every reload runs on the main thread; a caller elsewhere waits
// for it. A failed change restores the store's pointers as they were and reloads that bundle.
//
// Thread-safety: every method may be called from any thread except the main thread for the
// operations that reload (they wait for main); on main they run inline.
#pragma once

#include "updater/plugin/LaunchHousekeeping.h"
#include "updater/plugin/PreviewSessions.h"
#include "updater/plugin/UpdateScheduler.h"
#include "updater/plugin/UpdaterContext.h"
#include "updater/plugin/UpdaterEvents.h"

#include <runtime/PluginCall.h>

namespace updater::plugin {

class BundleMethods {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  BundleMethods(UpdaterContext& context, UpdaterEvents& events, LaunchHousekeeping& housekeeping,
                UpdateScheduler& scheduler, PreviewSessions& previews)
      : context_(context), events_(events), housekeeping_(housekeeping), scheduler_(scheduler), previews_(previews) {}

  // Page methods.
  void reload(const CallPtr& call);
  void next(const CallPtr& call);
  void set(const CallPtr& call);
  void deleteBundle(const CallPtr& call);
  void setBundleError(const CallPtr& call);
  void list(const CallPtr& call);
  void reset(const CallPtr& call);
  void current(const CallPtr& call);

  // REQUIRES: main thread.
  bool reloadWebView(const std::shared_ptr<runtime::Bridge>& bridge);
  void reloadWebViewOnMain();
  bool reloadWithAppReadyReset();
  bool reloadWithWatchdog();
  bool applyDirectUpdate(const BundleInfo& bundle);
  // Back to the last good bundle, the staged one or builtin; false when nothing changed for good.
  bool resetTo(bool toLastSuccessful, bool usePendingBundle, bool internal);
  // Installs the staged next bundle when one may be applied now (as `reload` does first); true when
  // it was applied.
  bool applyStagedBundle();

 private:
  bool reloadOnMain(bool resetReadySignal);
  bool mayApplyStaged(const BundleInfo& current, const BundleInfo& next) const;
  bool applyStaged(const BundleInfo& next);
  BundleInfo recordOf(const std::optional<std::string>& id) const { return context_.core()->getBundleInfo(id); }
  BundleInfo nextRecord() const;
  void clearNextPointer();

  UpdaterContext& context_;
  UpdaterEvents& events_;
  LaunchHousekeeping& housekeeping_;
  UpdateScheduler& scheduler_;
  PreviewSessions& previews_;
};

}  // namespace updater::plugin
