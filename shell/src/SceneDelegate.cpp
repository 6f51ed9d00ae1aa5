#include "shell/SceneDelegate.h"

#include "runtime/Bridge.h"
#include "runtime/webkit/WebKitBridgeViewController.h"

#include <platform/Container.h>

#include <gtk/gtk.h>

#include <optional>
#include <string>

namespace shell {

namespace {

// The URL the proxy keeps as the last one once it hears of the connection: a browsing activity's
// page, else the first URL context.
std::optional<std::string> launchURL(const runtime::ConnectionOptions& options) {
  std::optional<std::string> url;
  if (!options.urlContexts.empty()) url = options.urlContexts.front().url;
  for (const auto& activity : options.userActivities)
    if (activity.activityType == runtime::kActivityTypeBrowsingWeb && activity.webpageURL) url = activity.webpageURL;
  return url;
}

}  // namespace

SceneDelegate::~SceneDelegate() {
  rootViewController_.reset();
  setWindow(nullptr);
}

void SceneDelegate::setWindow(GtkWindow* window) {
  if (window) g_object_ref(window);
  if (window_) g_object_unref(window_);
  window_ = window;
}

void SceneDelegate::willConnect(const WindowScene& scene, const runtime::SceneSession& session,
                                const runtime::ConnectionOptions& options) {
  if (!scene.application) return;
  // The plugins load with the view controller and read the launch URL as they do (a preview link
  // ends a preview session before the first load), so it is known before they are made. Its
  // notifications come after, once the plugins listen.
  if (auto url = launchURL(options)) runtime::ApplicationDelegateProxy::shared().setLastURL(url);
  setWindow(GTK_WINDOW(gtk_application_window_new(scene.application)));
  if (window_) {
    gtk_window_set_default_size(window_, 1024, 720);
    auto settings = runtime::webkit::WebKitBridgeViewController::Settings::forContainer(platform::Container::shared());
    settings.launchOptions = launchOptions_;
    rootViewController_ = runtime::webkit::WebKitBridgeViewController::create(settings);
    // The configuration's "appName" names the window, else the application's bundle name.
    const auto& configuration = rootViewController_->bridge()->config().legacyConfig();
    auto appName = configuration.find("appName");
    const std::string title = appName != configuration.end() && appName->is_string() ? appName->get<std::string>()
                                                                                   : platform::Container::shared().info().name;
    gtk_window_set_title(window_, title.c_str());
    gtk_container_add(GTK_CONTAINER(window_), rootViewController_->view());
  }
  gtk_window_present(window_);
  runtime::SceneDelegateProxy::shared().willConnect(scene.scene, session, options);
}

void SceneDelegate::openURLContexts(const WindowScene& scene, const std::vector<runtime::OpenURLContext>& contexts) {
  runtime::SceneDelegateProxy::shared().openURLContexts(scene.scene, contexts);
}

void SceneDelegate::continueUserActivity(const WindowScene& scene, const runtime::UserActivity& activity) {
  runtime::SceneDelegateProxy::shared().continueUserActivity(scene.scene, activity);
}

}  // namespace shell
