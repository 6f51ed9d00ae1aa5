/*
 * Turns scene events into notifications and remembers the last URL opened. Custom URLs and web
 * links each go out under their own notification name, and willConnect feeds what came with a new
 * connection through the same two methods. The URL is stored in ApplicationDelegateProxy before
 * the post, so an observer that asks for lastURL already finds it.
 */
#include "runtime/SceneDelegateProxy.h"

#include <platform/NotificationCenter.h>

namespace runtime {

using nlohmann::json;

SceneDelegateProxy& SceneDelegateProxy::shared() {
  static SceneDelegateProxy proxy;
  return proxy;
}

void SceneDelegateProxy::willConnect(const Scene& scene, const SceneSession& session, const ConnectionOptions& options) {
  // URLs go before activities, so if both are present a web activity's URL is the one left in
  // lastURL.
  openURLContexts(scene, options.urlContexts);
  for (const auto& activity : options.userActivities) continueUserActivity(scene, activity);
}

void SceneDelegateProxy::openURLContexts(const Scene& scene, const std::vector<OpenURLContext>& contexts) {
  // With URLs a and b, lastURL becomes a, though both are posted.
  if (!contexts.empty()) ApplicationDelegateProxy::shared().setLastURL(contexts.front().url);
  for (const auto& context : contexts) {
    json options = context.options.is_object() ? context.options : json::object();
    platform::NotificationCenter::defaultCenter().post(platform::notifications::kHalvioOpenURL,
                                                       {{"url", context.url}, {"options", std::move(options)}});
  }
}

void SceneDelegateProxy::continueUserActivity(const Scene& scene, const UserActivity& activity) {
  // Activities of other types, or without a page URL, leave lastURL untouched and post nothing.
  if (activity.activityType != kActivityTypeBrowsingWeb || !activity.webpageURL) return;
  ApplicationDelegateProxy::shared().setLastURL(*activity.webpageURL);
  platform::NotificationCenter::defaultCenter().post(platform::notifications::kHalvioOpenUniversalLink,
                                                     {{"url", *activity.webpageURL}});
}

ApplicationDelegateProxy& ApplicationDelegateProxy::shared() {
  static ApplicationDelegateProxy proxy;
  return proxy;
}

std::optional<std::string> ApplicationDelegateProxy::lastURL() const {
  std::lock_guard lock(mutex_);
  return lastURL_;
}

void ApplicationDelegateProxy::setLastURL(std::optional<std::string> url) {
  std::lock_guard lock(mutex_);
  lastURL_ = std::move(url);
}

}  // namespace runtime
