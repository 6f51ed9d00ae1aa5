// The preview transition loader: while the engine switches into, between or out of preview bundles
// it covers the page with the window's loader overlay (dimmed, a spinner, taking every touch), shown
// and hidden with a reason named in the log. A successful transition leaves it up until the page
// reports ready or 60 s pass. Also the end of a transition: clearPreviewTransition drops the core's
// preview flag kept while the live bundle loads, at once or `appReadyTimeout` later.
//
// Thread-safety: every method may be called from any thread. Show and hide are counted on the
// caller's thread, the count and the wish (requested or not) in one hold of the lock, and do the
// window work on the main queue; the last call counted wins, whatever order the main queue runs
// their work in. It may be destroyed on any thread: the presenter it holds goes on main.
#pragma once

#include "updater/plugin/base/HookSlot.h"
#include "updater/plugin/base/RearmableTimer.h"
#include "updater/plugin/base/UpdaterContext.h"

#include <platform/Dispatch.h>
#include <platform/ui/Presenter.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace updater::plugin {

class PreviewTransitionLoader {
 public:
  explicit PreviewTransitionLoader(UpdaterContext& context) : context_(context) {}
  // Hands the window's presenter it holds to the main thread.
  ~PreviewTransitionLoader();
  PreviewTransitionLoader(const PreviewTransitionLoader&) = delete;
  PreviewTransitionLoader& operator=(const PreviewTransitionLoader&) = delete;

  void showPreviewTransitionLoader(const std::string& reason);
  void hidePreviewTransitionLoader(const std::string& reason);
  // Ends a transition after a preview was left: the deep-link mark goes, and with no session on,
  // the core's preview flag.
  void clearPreviewTransition();
  // clearPreviewTransition on the main queue `appReadyTimeout` ms from now (again: from now).
  void schedulePreviewTransitionClear();

  bool isRequested() const;
  // Main thread only.
  bool isShown() const {
    platform::dispatch::requireMainThread("PreviewTransitionLoader::isShown");
    return static_cast<bool>(presenter_);
  }
  void setTimeoutForTesting(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // For tests: runs on the caller's thread once a show (true) or a hide (false) is counted, before
  // its window work is queued.
  void setCountedHookForTesting(std::function<void(bool show)> hook);

 private:
  // `call` numbers the show or hide; only the latest does anything.
  void presentPreviewTransitionLoader(const std::string& reason, std::uint64_t call);
  void dismissPreviewTransitionLoader(const std::string& reason, std::uint64_t call);
  void schedulePreviewTransitionLoaderTimeout();
  void onPreviewTransitionLoaderTimeout();
  std::shared_ptr<platform::ui::Presenter> rootPresenter() const;

  void counted(bool show);

  UpdaterContext& context_;
  std::atomic<std::chrono::milliseconds> timeout_{std::chrono::milliseconds(60000)};
  std::shared_ptr<platform::ui::Presenter> presenter_;  // main thread: the overlay's, while shown
  mutable std::mutex mutex_;
  bool requested_ = false;   // a show is wanted and no hide came after it
  std::uint64_t calls_ = 0;  // shows and hides counted so far
  bool onScreen_ = false;
  RearmableTimer timeoutTimer_;  // the overlay's time-out
  RearmableTimer clearTimer_;    // the transition's late clear
  HookSlot<void(bool)> countedHook_;
};

}  // namespace updater::plugin
