/*
 * Shows and hides the splash by calling a plugin looked up by name on the bridge, with retries
 * while it cannot be reached and a time-out that takes the splash away. Requests from other
 * threads are moved to the main thread, where each one cancels the running timer and takes a new
 * token. A retry that finds a newer token stops, so the latest request wins. The time-out hides
 * through the same path as an ordinary request.
 */
#include "updater/plugin/bundles/UpdateSplashscreen.h"

#include "updater/plugin/base/Durations.h"

#include <runtime/Bridge.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

void UpdateSplashscreen::performOnMainThread(std::function<void()> work) {
  // On the main thread the work has run by the time this returns; from elsewhere it is only
  // queued.
  if (dispatch::isMainThread()) {
    work();
    return;
  }
  // The queued work keeps the plugin for its run.
  dispatch::mainQueue().async([plugin = context_.alive().lock(), work = std::move(work)] {
    // Empty if the plugin was already gone when the work was queued; the work is then dropped.
    if (plugin) work();
  });
}

void UpdateSplashscreen::showSplashscreen() {
  performOnMainThread([this] { autoShowSplashscreen(); });
}

void UpdateSplashscreen::hideSplashscreen() {
  performOnMainThread([this] { autoHideSplashscreen(); });
}

void UpdateSplashscreen::autoShowSplashscreen() {
  dispatch::requireMainThread("UpdateSplashscreen::autoShowSplashscreen");
  // The previous show's timer has to go first, or it could hide the splash requested now.
  clearAutoSplashscreenTimeout();
  autoSplashscreenTimedOut_ = false;
  // Ends the retries of earlier requests: a show waiting with token 1 finds 2 after a hide and
  // returns without calling the plugin.
  const std::int64_t token = ++splashscreenInvocationToken_;
  const auto settings = context_.read([](const UpdaterFields& f) { return f.settings; });
  nlohmann::json options = {{"autoHide", false}};
  // The desktop's loader is a spinner on the cover itself.
  if (settings.autoSplashscreenLoader) options["spinner"] = true;
  invokeSplashScreenPlugin("show", "autoShowSplashscreen", options, splashscreenMaxRetries, token);
  // Armed whatever the first attempt gave, so time spent on retries counts towards the time-out.
  scheduleAutoSplashscreenTimeout();
}

void UpdateSplashscreen::autoHideSplashscreen() {
  dispatch::requireMainThread("UpdateSplashscreen::autoHideSplashscreen");
  // The timed-out flag is left alone here, since a time-out sets it just before hiding this way.
  clearAutoSplashscreenTimeout();
  const std::int64_t token = ++splashscreenInvocationToken_;
  invokeSplashScreenPlugin("hide", "autoHideSplashscreen", nlohmann::json::object(), splashscreenMaxRetries, token);
}

// Makes one attempt and queues the next with one retry fewer. Starting with 20 remaining and no
// plugin, the attempts run from 20 down to 0, which is 21 in all, and the last logs the failure
// without retrying.
void UpdateSplashscreen::invokeSplashScreenPlugin(const std::string& method, const std::string& callbackId,
                                                  const nlohmann::json& options, int remaining, std::int64_t token) {
  dispatch::requireMainThread("UpdateSplashscreen::invokeSplashScreenPlugin");
  if (token != splashscreenInvocationToken_.load()) return;
  auto& logger = context_.logger();
  std::string failure;
  auto bridge = context_.bridge();
  auto splash = bridge ? bridge->pluginWithName(splashscreenPluginName) : nullptr;
  if (!bridge) {
    failure = std::string("Bridge not available for ") + (method == "show" ? "showing" : "hiding") +
              " splashscreen with autoSplashscreen";
  } else if (!splash) {
    failure = "autoSplashscreen: SplashScreen plugin not found. Install @halvio/splash-screen plugin.";
  } else if (!splash->hasMethod(method)) {
    failure = "autoSplashscreen: SplashScreen plugin does not respond to " + method +
              ": method. Make sure @halvio/splash-screen plugin is properly installed.";
  } else {
    // Once the plugin has been invoked there are no more retries, even if it answers with an
    // error; the callbacks only log.
    splash->invoke(makeSplashScreenCall(callbackId, options, method));
    logger.info("Called SplashScreen " + method + " method");
    return;
  }
  if (remaining < 1) {
    if (method == "show") logger.warn(failure);
    else logger.error(failure);
    return;
  }
  logger.info(failure + ". Retrying.");
  dispatch::mainQueue().asyncAfter(std::chrono::milliseconds(splashscreenRetryDelayMilliseconds),
                                   context_.whileAlive([this, method, callbackId, options, remaining, token] {
                                     if (token != splashscreenInvocationToken_.load()) return;
                                     invokeSplashScreenPlugin(method, callbackId, options, remaining - 1, token);
                                   }));
}

std::shared_ptr<runtime::PluginCall> UpdateSplashscreen::makeSplashScreenCall(const std::string& callbackId,
                                                                             const nlohmann::json& options,
                                                                             const std::string& method) {
  return runtime::PluginCall::make(
      callbackId, method, options, context_.whileAlive([this, method](const nlohmann::json&) {
        context_.logger().info(method == "show" ? "Splashscreen shown automatically" : "Splashscreen hidden automatically");
      }),
      context_.whileAlive([this, method](const runtime::CallError&) {
        context_.logger().error("Failed to auto-" + method + " splashscreen");
      }));
}

void UpdateSplashscreen::scheduleAutoSplashscreenTimeout() {
  std::int64_t timeout = context_.read([](const UpdaterFields& f) { return f.settings.autoSplashscreenTimeout; });
  // Zero or less does not switch the time-out off: a setting of 300 hides after 300 ms, while 0
  // waits for longestSplashMs_.
  if (timeout <= 0) timeout = longestSplashMs_.load();
  autoSplashscreenTimeout_.arm(durationOfMilliseconds(timeout), context_.whileAlive([this] { onAutoSplashscreenTimeout(); }));
}

void UpdateSplashscreen::clearAutoSplashscreenTimeout() { autoSplashscreenTimeout_.cancel(); }

void UpdateSplashscreen::onAutoSplashscreenTimeout() {
  // Set before the hide, so the flag already reads true when the plugin is asked to hide.
  autoSplashscreenTimedOut_ = true;
  context_.logger().info("autoSplashscreen timeout reached, hiding splashscreen");
  hideSplashscreen();
}

}  // namespace updater::plugin
