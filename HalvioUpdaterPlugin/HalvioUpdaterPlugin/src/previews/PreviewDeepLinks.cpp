/*
 * Recognises links that open a preview and, when a preview session is already running, brings back
 * the fallback bundle before the link is routed. At launch the fallback is only staged, since the
 * first page load will show it; while the app runs, a notification leads to a background job that
 * switches bundles with a reload. Both paths share the isLeavingPreviewForIncomingLink flag, which
 * keeps a second link from starting another leave. When a leave fails, the flag is cleared and the
 * transition loader is hidden.
 */
#include "updater/plugin/previews/PreviewDeepLinks.h"

#include <runtime/SceneDelegateProxy.h>

#include <platform/Dispatch.h>

#include <glib.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

// The notification center outlives this object, so each token is handed back here.
PreviewDeepLinks::~PreviewDeepLinks() {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
}

// Empty components are dropped, so doubled or trailing slashes vanish. The result starts with the
// separator, and is the separator alone when nothing is left.
std::string PreviewDeepLinks::joinPreviewPath(const std::vector<std::string>& components) {
  std::string path;
  for (const auto& component : components) {
    if (component.empty()) continue;
    if (!path.empty()) path += previewPathSeparator;
    path += component;
  }
  return previewPathSeparator + path;
}

std::optional<std::string> PreviewDeepLinks::previewDeepLinkPath(const std::string& url) {
  // Bounded: a link is a few hundred characters at most.
  if (url.size() > 64 * 1024) return std::nullopt;
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return std::nullopt;
  // The parts are copied into strings because the pointers belong to the GUri and die with the
  // unref below.
  const std::string scheme = g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "";
  const std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
  const std::string path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  g_uri_unref(uri);
  if (scheme != previewDeepLinkScheme) return path;
  std::vector<std::string> components;
  if (!host.empty()) components.push_back(host);
  std::size_t start = 0;
  // The bound includes path.size(), so a path ending in a slash yields one last empty component,
  // which joinPreviewPath drops.
  while (start <= path.size()) {
    const std::size_t end = path.find('/', start);
    components.push_back(path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return joinPreviewPath(components);
}

// The whole path has to match one of the two forms. Query and fragment play no part, because GLib
// keeps them out of the path.
bool PreviewDeepLinks::isPreviewDeepLink(const std::string& url) {
  auto path = previewDeepLinkPath(url);
  if (!path) return false;
  return *path == joinPreviewPath({previewDeepLinkRootComponent, previewDeepLinkChannelComponent}) ||
         *path == joinPreviewPath({previewDeepLinkRootComponent, previewDeepLinkBundleComponent});
}

// Must run before the first page load, because it stages the fallback without a reload of its own.
// On success the leaving flag stays set; the failure path below undoes both the flag and the
// loader.
void PreviewDeepLinks::handlePreviewDeepLinkAtLaunch() {
  const auto f = context_.fields();
  if (!f.previewSessionEnabled || f.isLeavingPreviewForIncomingLink) return;
  auto url = runtime::ApplicationDelegateProxy::shared().lastURL();
  if (!url || !isPreviewDeepLink(*url)) return;
  auto& logger = context_.logger();
  context_.update([](UpdaterFields& fields) { fields.isLeavingPreviewForIncomingLink = true; });
  loader_.showPreviewTransitionLoader("preview-launch-deeplink");
  logger.info("Preview deeplink launch detected while preview session is active; restoring fallback before initial load");
  auto bundle = sessions_.previewFallbackForLeaving("preview deeplink launch");
  if (bundle && context_.core()->applyBundleForPreview(*bundle)) {
    // The first load shows the live bundle; the loader stays until it reports ready.
    sessions_.endPreviewSession(false);
    return;
  }
  if (bundle) logger.error("Could not stage preview fallback bundle");
  logger.error("Could not leave preview session before initial preview deeplink routing");
  // Lowered again so that a later link can try to leave the session.
  context_.update([](UpdaterFields& fields) { fields.isLeavingPreviewForIncomingLink = false; });
  loader_.hidePreviewTransitionLoader("preview-launch-deeplink-failed");
}

// The tokens are kept for the destructor. Custom-scheme and universal links share one handler, and
// isPreviewDeepLink sorts out the ones that matter.
void PreviewDeepLinks::registerObservers() {
  namespace n = platform::notifications;
  auto& center = platform::NotificationCenter::defaultCenter();
  for (const char* name : {n::kHalvioOpenURL, n::kHalvioOpenUniversalLink})
    observers_.push_back(center.addObserver(
        name, context_.whileAlive([this](const platform::Notification& note) { handleOpenURLForPreviewSession(note); })));
}

void PreviewDeepLinks::handleOpenURLForPreviewSession(const platform::Notification& notification) {
  // Notifications without a text url in their object are ignored.
  if (!notification.object.is_object()) return;
  auto it = notification.object.find("url");
  if (it == notification.object.end() || !it->is_string()) return;
  const std::string url = it->get<std::string>();
  bool leave = false;
  context_.update([&](UpdaterFields& f) {
    // Decided and marked in one step, so a second link during the leave is ignored.
    leave = f.previewSessionEnabled && !f.isLeavingPreviewForIncomingLink && isPreviewDeepLink(url);
    if (leave) f.isLeavingPreviewForIncomingLink = true;
  });
  if (!leave) return;
  loader_.showPreviewTransitionLoader("incoming-preview-deeplink");
  context_.logger().info("Preview deeplink received while preview session is active; restoring fallback before routing");
  dispatch::globalQueue(dispatch::QoS::UserInitiated).async(context_.whileAlive([this] { leavePreviewForIncomingLink(); }));
}

// Reached with the leaving flag already raised by the notification handler, so every failed
// attempt has to lower it here; the reload step below touches only the loader and the session.
void PreviewDeepLinks::leavePreviewForIncomingLink() {
  if (reloadPreviewFallbackForIncomingLink()) return;
  context_.logger().error("Could not leave preview session before routing incoming preview deeplink");
  context_.update([](UpdaterFields& f) { f.isLeavingPreviewForIncomingLink = false; });
  loader_.hidePreviewTransitionLoader("incoming-preview-deeplink-failed");
}

bool PreviewDeepLinks::reloadPreviewFallbackForIncomingLink() {
  loader_.showPreviewTransitionLoader("incoming-preview-deeplink");
  auto bundle = sessions_.previewFallbackForLeaving("incoming preview deeplink");
  if (!bundle) {
    loader_.clearPreviewTransition();
    loader_.hidePreviewTransitionLoader("incoming-preview-deeplink-failed");
    return false;
  }
  auto core = context_.core();
  // The reload reports a single yes or no, so this variable tells a bundle that could not be
  // applied from one that was applied but never appeared on screen.
  bool staged = false;
  const bool shown = reloader_.switchWithReload(
      [&] {
        staged = core->applyBundleForPreview(*bundle);
        return staged;
      },
      false);
  if (!staged) {
    context_.logger().error("Could not stage preview fallback bundle");
    loader_.clearPreviewTransition();
    loader_.hidePreviewTransitionLoader("incoming-preview-deeplink-failed");
    return false;
  }
  if (!shown) {
    loader_.clearPreviewTransition();
    loader_.hidePreviewTransitionLoader("incoming-preview-deeplink-reload-failed");
    return false;
  }
  // The session is ended only after the fallback is on screen; the failure returns above come
  // before this call.
  sessions_.endPreviewSession(true);
  loader_.schedulePreviewTransitionClear();
  return true;
}

}  // namespace updater::plugin
