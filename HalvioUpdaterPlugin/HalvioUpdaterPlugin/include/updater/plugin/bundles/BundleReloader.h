// Points the web view at the current bundle and switches the store's pointers with a reload: the
// reloads (with or without a new ready signal expected, with or without the watchdog), the direct
// update of a downloaded bundle and the reset to the last good bundle or builtin.
//
// Every switch and its reload run as one step on the main thread, so two switches never
// interleave, and a switch whose reload fails puts the pointers back and reloads the page they
// name: the store never names a bundle other than the one on screen.
//
// Thread-safety: every method may be called from any thread; callers elsewhere wait for main, on
// main they run inline. The component keeps no state of its own (the store and the bridge do),
// beside a test hook in its slot.
#pragma once

#include "updater/plugin/base/HookSlot.h"
#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/bundles/AppReadySignal.h"
#include "updater/plugin/bundles/AppReadyWatchdog.h"

#include <functional>

namespace updater::plugin {

class BundleReloader : public AppReadyWatchdog::Resetter {
 public:
  BundleReloader(UpdaterContext& context, AppReadySignal& signal, AppReadyWatchdog& watchdog)
      : context_(context), signal_(signal), watchdog_(watchdog) {}

  // Loads the current bundle's folder (the builtin folder for "builtin"). REQUIRES: main thread.
  bool reloadWebView();
  // The same from any thread; no watchdog, no event.
  bool reloadWebViewOnMain();
  // Expects "notifyAppReady" from the reloaded page, reloads, arms the watchdog and emits
  // "appReloaded"; a failed reload expects nothing.
  bool reloadWithAppReadyReset();
  // The same without expecting a new ready signal.
  bool reloadWithWatchdog();
  // Makes the bundle current by path (its status unchanged) and reloads; sends "set" and drops
  // the staged next bundle. False, with the pointers and page as they were, when either fails.
  bool applyDirectUpdate(const BundleInfo& bundle);
  // Back to the staged bundle (usePendingBundle), the last good one (toLastSuccessful) or builtin,
  // reloaded; "reset" is sent unless internal. The new pointers are one write with `alongside`
  // (BundleStore::resetTo). Not done, with the pointers and page as they were, when the switch
  // cannot be made or its write fails (notWritten, and then nothing of `alongside` is written
  // either).
  BundleStore::Outcome reset(bool toLastSuccessful, bool usePendingBundle, bool internal,
                             std::vector<BundleStore::Change> alongside) override;
  bool _reset(bool toLastSuccessful, bool usePendingBundle, bool internal);

  // Runs `stage` (which changes the store's pointers) and a reload as one step on main. When
  // `stage` gives false or the reload fails, the pointers go back and the page they name is
  // reloaded. `stage` runs on main.
  bool switchWithReload(const std::function<bool()>& stage, bool expectReady = true);

  // For tests: runs on main each time the store's pointers were switched (and written), before the
  // reload.
  void setSwitchedHook(std::function<void()> hook);

 private:
  bool reloadOnMain(bool resetReadySignal);
  BundleStore::Outcome resetOnMain(bool toLastSuccessful, bool usePendingBundle, bool internal,
                                   std::vector<BundleStore::Change> alongside);
  void restoreOnMain(const BundleStateSnapshot& snapshot);
  void emitSetOnMain(const BundleInfo& bundle);
  void switched();

  UpdaterContext& context_;
  AppReadySignal& signal_;
  AppReadyWatchdog& watchdog_;
  HookSlot<void()> switchedHook_;
};

}  // namespace updater::plugin
