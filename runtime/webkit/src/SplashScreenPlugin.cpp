#include "runtime/webkit/SplashScreenPlugin.h"

#include "runtime/Bridge.h"
#include "runtime/webkit/WebKitBridgeViewController.h"

#include <platform/Dispatch.h>

#include <gtk/gtk.h>

#include <chrono>

namespace runtime::webkit {
namespace dispatch = platform::dispatch;

namespace {

std::shared_ptr<WebKitBridgeViewController> controllerOf(const Plugin& plugin) {
  auto bridge = plugin.bridge();
  return bridge ? std::dynamic_pointer_cast<WebKitBridgeViewController>(bridge->viewController()) : nullptr;
}

GtkWidget* makeCover() {
  GtkWidget* cover = gtk_event_box_new();
  gtk_widget_set_name(cover, "halvio-splash");
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "#halvio-splash { background-color: #f6f7fb; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(cover), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_set_hexpand(cover, TRUE);
  gtk_widget_set_vexpand(cover, TRUE);
  return cover;
}

}  // namespace

SplashScreenPlugin::~SplashScreenPlugin() = default;

Plugin::MethodTable SplashScreenPlugin::methodTable() const {
  return {method("show", &SplashScreenPlugin::show), method("hide", &SplashScreenPlugin::hide)};
}

void SplashScreenPlugin::show(const CallPtr& call) {
  bool autoHide = call->getBool("autoHide", true);
  int duration = call->getInt("showDuration", 3000);
  std::weak_ptr<Plugin> weak = weak_from_this();
  dispatch::mainQueue().async([weak, call, autoHide, duration] {
    auto self = std::static_pointer_cast<SplashScreenPlugin>(weak.lock());
    if (!self) return;
    self->showOnMain(autoHide, duration);
    call->resolve();
  });
}

void SplashScreenPlugin::hide(const CallPtr& call) {
  std::weak_ptr<Plugin> weak = weak_from_this();
  dispatch::mainQueue().async([weak, call] {
    if (auto self = std::static_pointer_cast<SplashScreenPlugin>(weak.lock())) self->hideOnMain();
    call->resolve();
  });
}

void SplashScreenPlugin::showOnMain(bool autoHide, int showDurationMs) {
  auto controller = controllerOf(*this);
  if (!controller) return;
  std::uint64_t generation = ++generation_;
  if (!cover_) {
    cover_ = makeCover();
    controller->addOverlay(cover_);
  }
  if (autoHide) {
    std::weak_ptr<Plugin> weak = weak_from_this();
    dispatch::mainQueue().asyncAfter(std::chrono::milliseconds(std::max(0, showDurationMs)), [weak, generation] {
      auto self = std::static_pointer_cast<SplashScreenPlugin>(weak.lock());
      // A later show or hide owns the cover now.
      if (self && self->generation_ == generation) self->hideOnMain();
    });
  }
}

void SplashScreenPlugin::hideOnMain() {
  ++generation_;
  if (!cover_) return;
  if (auto controller = controllerOf(*this)) controller->removeOverlay(cover_);
  cover_ = nullptr;
}

}  // namespace runtime::webkit
