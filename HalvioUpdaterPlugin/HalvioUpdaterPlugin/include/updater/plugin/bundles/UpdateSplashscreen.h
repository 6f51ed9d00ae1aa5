// The splash screen over a direct update ("autoSplashscreen"): the runtime's "SplashScreen" plugin,
// looked up through the bridge by name and called with a synthetic call, shown without hiding by
// itself and hidden when the reloaded page reports ready or the time-out
// ("autoSplashscreenTimeout") passes. A time-out sets the timed-out flag, after which direct updates
// wait for the next move to the background. With "autoSplashscreenLoader" the cover also shows a
// spinner (the desktop's loader over the page).
//
// A plugin that is not reachable yet is tried again every 100 ms, 20 times; each show or hide takes
// a new token, and an attempt of an older one stops, so the latest request wins.
//
// Thread-safety: showSplashscreen and hideSplashscreen may be called from any thread and move to
// the main thread, where all the work runs. The token and the timed-out flag are atomic; the armed
// time-out is a re-armable timer.
#pragma once

#include "updater/plugin/base/RearmableTimer.h"
#include "updater/plugin/base/UpdaterContext.h"

#include <runtime/PluginCall.h>

#include <platform/Dispatch.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace updater::plugin {

class UpdateSplashscreen {
 public:
  static constexpr const char* splashscreenPluginName = "SplashScreen";
  static constexpr std::int64_t splashscreenRetryDelayMilliseconds = 100;
  static constexpr int splashscreenMaxRetries = 20;
  // Without a time-out of its own the splash still never outlasts a run, which counts as stuck
  // after 600 s.
  static constexpr std::int64_t kLongestSplashMs = 600000;

  explicit UpdateSplashscreen(UpdaterContext& context) : context_(context) {}
  UpdateSplashscreen(const UpdateSplashscreen&) = delete;
  UpdateSplashscreen& operator=(const UpdateSplashscreen&) = delete;

  void showSplashscreen();
  void hideSplashscreen();

  bool autoSplashscreenTimedOut() const { return autoSplashscreenTimedOut_.load(); }
  // For tests: how long a splash without a time-out of its own may stay (kLongestSplashMs).
  void setLongestSplashForTesting(std::int64_t ms) { longestSplashMs_ = ms; }
  // At every move to the background.
  void clearAutoSplashscreenTimedOut() { autoSplashscreenTimedOut_ = false; }

 private:
  void performOnMainThread(std::function<void()> work);
  void autoShowSplashscreen();
  void autoHideSplashscreen();
  void invokeSplashScreenPlugin(const std::string& method, const std::string& callbackId, const nlohmann::json& options,
                                int remaining, std::int64_t token);
  std::shared_ptr<runtime::PluginCall> makeSplashScreenCall(const std::string& callbackId, const nlohmann::json& options,
                                                            const std::string& method);
  void scheduleAutoSplashscreenTimeout();
  void clearAutoSplashscreenTimeout();
  void onAutoSplashscreenTimeout();

  UpdaterContext& context_;
  std::atomic<std::int64_t> splashscreenInvocationToken_{0};
  std::atomic<bool> autoSplashscreenTimedOut_{false};
  std::atomic<std::int64_t> longestSplashMs_{kLongestSplashMs};
  RearmableTimer autoSplashscreenTimeout_;
};

}  // namespace updater::plugin
