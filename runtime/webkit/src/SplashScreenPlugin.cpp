/*
 * Keeps an opaque cover over the web view, raised at launch or on the page's request, and takes it
 * down by call or by timer. The calls read their options where they arrive and then post to the
 * main queue, where the widgets and the generation counter are touched. Showing and hiding both
 * advance that counter, so a timer set by an earlier show can tell that it is out of date. The
 * posted steps hold the plugin weakly and do nothing to the cover once it is gone.
 */
#include "runtime/webkit/SplashScreenPlugin.h"

#include "runtime/Bridge.h"
#include "runtime/InstanceConfiguration.h"
#include "runtime/RuntimeLog.h"
#include "runtime/webkit/WebKitBridgeViewController.h"

#include <platform/Dispatch.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>

namespace runtime::webkit {
namespace dispatch = platform::dispatch;

namespace {

// In milliseconds, about 24.8 days.
constexpr std::int64_t kLongestDurationMs = 2147483647;
constexpr const char* kDefaultBackgroundColor = "#f6f7fb";

// The configured colour as CSS writes it, or the default when the text is no colour: only a
// colour GDK understood goes into the cover's style.
std::string coverColor(const std::string& configured) {
  // The text is rewritten from the parsed colour, not passed through: "#f6f7fb" becomes
  // "rgb(246,247,251)", so braces or semicolons in the configuration never reach the stylesheet.
  GdkRGBA rgba;
  if (gdk_rgba_parse(&rgba, configured.c_str())) {
    char* text = gdk_rgba_to_string(&rgba);
    std::string css = text;
    g_free(text);
    return css;
  }
  logWarning(std::string(InstanceConfiguration::kFileName) + ": \"plugins.SplashScreen.backgroundColor\" is " +
             nlohmann::json(configured).dump() + ", not a colour; using the default, \"" + kDefaultBackgroundColor +
             "\"");
  return kDefaultBackgroundColor;
}

// Null when the bridge is gone or its view controller is of another kind; callers must check.
std::shared_ptr<WebKitBridgeViewController> controllerOf(const Plugin& plugin) {
  auto bridge = plugin.bridge();
  return bridge ? std::dynamic_pointer_cast<WebKitBridgeViewController>(bridge->viewController()) : nullptr;
}

// The widget comes back with a floating reference, which the overlay takes when the cover is
// added.
GtkWidget* makeCover(const std::string& color) {
  GtkWidget* cover = gtk_event_box_new();
  gtk_widget_set_name(cover, "halvio-splash");
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string style = "#halvio-splash { background-color: " + color + "; }";
  gtk_css_provider_load_from_data(css, style.c_str(), -1, nullptr);
  // Added to this widget's own style context, the provider does not style the spinner placed
  // inside. The context keeps its own reference, so ours is dropped below.
  gtk_style_context_add_provider(gtk_widget_get_style_context(cover), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  gtk_widget_set_hexpand(cover, TRUE);
  gtk_widget_set_vexpand(cover, TRUE);
  return cover;
}

}  // namespace

SplashScreenPlugin::~SplashScreenPlugin() = default;

std::vector<std::string> SplashScreenPlugin::configurationKeys() const { return {"backgroundColor", "launchAutoHide"}; }

void SplashScreenPlugin::load() {
  const auto config = getConfig();
  const std::string color = coverColor(*config.getString("backgroundColor", kDefaultBackgroundColor));
  // Without auto-hide the cover is up from launch until the page hides it.
  const bool launchAutoHide = config.getBoolean("launchAutoHide", true);
  std::weak_ptr<Plugin> weak = weak_from_this();
  auto setUp = [weak, color, launchAutoHide] {
    auto self = std::static_pointer_cast<SplashScreenPlugin>(weak.lock());
    if (!self) return;
    // Set before the cover can be built, since the colour is read only when the cover is made.
    self->color_ = color;
    if (!launchAutoHide) self->showOnMain(false, 0, false);
  };
  // The plugins load before the first page load: on main, the cover is up before it.
  if (dispatch::isMainThread()) setUp();
  else dispatch::mainQueue().async(setUp);
}

Plugin::MethodTable SplashScreenPlugin::methodTable() const {
  return {method("show", &SplashScreenPlugin::show), method("hide", &SplashScreenPlugin::hide)};
}

void SplashScreenPlugin::show(const CallPtr& call) {
  bool autoHide = call->getBool("autoHide", true);
  // 64-bit all the way: a huge duration is held at the longest wait, never wrapped to a short one.
  const std::int64_t duration = std::clamp<std::int64_t>(call->getInt("showDuration", 3000), 0, kLongestDurationMs);
  const bool spinner = call->getBool("spinner", false);
  std::weak_ptr<Plugin> weak = weak_from_this();
  dispatch::mainQueue().async([weak, call, autoHide, duration, spinner] {
    auto self = std::static_pointer_cast<SplashScreenPlugin>(weak.lock());
    if (!self) return;
    self->showOnMain(autoHide, duration, spinner);
    // Resolved once the cover has been asked for, without waiting for the auto-hide.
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

void SplashScreenPlugin::showOnMain(bool autoHide, std::int64_t showDurationMs, bool spinner) {
  auto controller = controllerOf(*this);
  // Leaves before the counter moves, so a show that cannot happen does not cancel a pending hide.
  if (!controller) return;
  std::uint64_t generation = ++generation_;
  // A cover already up is reused: a second show only restarts the timing and may add a spinner,
  // but never removes one.
  if (!cover_) {
    cover_ = makeCover(color_.empty() ? kDefaultBackgroundColor : color_);
    controller->addOverlay(cover_);
  }
  if (spinner && !spinner_) {
    spinner_ = gtk_spinner_new();
    gtk_widget_set_size_request(spinner_, 48, 48);
    gtk_widget_set_halign(spinner_, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(spinner_, GTK_ALIGN_CENTER);
    gtk_container_add(GTK_CONTAINER(cover_), spinner_);
    gtk_spinner_start(GTK_SPINNER(spinner_));
    gtk_widget_show(spinner_);
  }
  if (autoHide) {
    std::weak_ptr<Plugin> weak = weak_from_this();
    // Example: a show of 3000 ms takes generation 5, and another 1000 ms later takes 6. The first
    // timer finds 6 and does nothing; the second hides the cover at 4000 ms.
    dispatch::mainQueue().asyncAfter(std::chrono::milliseconds(showDurationMs), [weak, generation] {
      auto self = std::static_pointer_cast<SplashScreenPlugin>(weak.lock());
      // A later show or hide owns the cover now.
      if (self && self->generation_ == generation) self->hideOnMain();
    });
  }
}

void SplashScreenPlugin::hideOnMain() {
  // Advanced even with no cover up, so that timers still pending lapse.
  ++generation_;
  spinner_ = nullptr;  // goes with the cover
  if (!cover_) return;
  if (auto controller = controllerOf(*this)) controller->removeOverlay(cover_);
  // Cleared even without a controller, so the next show builds a new cover.
  cover_ = nullptr;
}

}  // namespace runtime::webkit
