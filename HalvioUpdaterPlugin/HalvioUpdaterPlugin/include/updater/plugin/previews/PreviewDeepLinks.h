// Preview deep links ("drovik://preview/channel", "drovik://preview/bundle", or a web link whose
// path is "/preview/channel" or "/preview/bundle"): when one arrives while a preview session is on,
// the session is left for the live bundle before the page routes the link. The page itself does
// the rest (it hears the link through the App plugin). At launch the live bundle is staged before
// the first load; a link that arrives later leaves with a reload. Links that arrive while a leave
// is under way are ignored.
//
// Thread-safety: every method may be called from any thread; the leave for an incoming link runs
// on a global queue.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/previews/PreviewSessions.h"
#include "updater/plugin/previews/PreviewTransitionLoader.h"

#include <platform/NotificationCenter.h>

#include <optional>
#include <string>
#include <vector>

namespace updater::plugin {

class PreviewDeepLinks {
 public:
  static constexpr const char* previewDeepLinkScheme = "drovik";
  static constexpr const char* previewDeepLinkRootComponent = "preview";
  static constexpr const char* previewDeepLinkChannelComponent = "channel";
  static constexpr const char* previewDeepLinkBundleComponent = "bundle";
  static constexpr const char* previewPathSeparator = "/";

  PreviewDeepLinks(UpdaterContext& context, PreviewSessions& sessions, PreviewTransitionLoader& loader,
                   BundleReloader& reloader)
      : context_(context), sessions_(sessions), loader_(loader), reloader_(reloader) {}
  ~PreviewDeepLinks();
  PreviewDeepLinks(const PreviewDeepLinks&) = delete;
  PreviewDeepLinks& operator=(const PreviewDeepLinks&) = delete;

  // The link's path: for "drovik" its host and path pieces (empty ones dropped) joined; for any
  // other scheme its path as written. None when the text is no URL.
  static std::optional<std::string> previewDeepLinkPath(const std::string& url);
  static std::string joinPreviewPath(const std::vector<std::string>& components);
  static bool isPreviewDeepLink(const std::string& url);

  // Start-up, before the first load: a launch link that is a preview link leaves the session.
  void handlePreviewDeepLinkAtLaunch();
  // Observes the runtime's open-URL and universal-link notifications.
  void registerObservers();
  void handleOpenURLForPreviewSession(const platform::Notification& notification);
  void leavePreviewForIncomingLink();
  bool reloadPreviewFallbackForIncomingLink();

 private:
  UpdaterContext& context_;
  PreviewSessions& sessions_;
  PreviewTransitionLoader& loader_;
  BundleReloader& reloader_;
  std::vector<platform::NotificationCenter::Token> observers_;
};

}  // namespace updater::plugin
