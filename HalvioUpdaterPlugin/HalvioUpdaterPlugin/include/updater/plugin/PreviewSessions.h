// Preview sessions, the developer menu and web-view diagnostics, as far as the rest of the plugin
// needs them today: the preview page methods (refused unless "allowPreview" is set; the sessions
// themselves come with the preview work), the preview registry entry `set` records, the restore of
// the default channel saved when a preview began, the preview keys dropped after a native update,
// and the web-view error reports.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "updater/plugin/DefaultChannelState.h"
#include "updater/plugin/UpdaterContext.h"

#include "updater/DomainError.h"

#include <runtime/PluginCall.h>

#include <memory>
#include <optional>
#include <string>

namespace updater::plugin {

// Diagnostics reports from the page become statistics.
class WebViewStatsReporter {
 public:
  explicit WebViewStatsReporter(std::shared_ptr<DrovikUpdater> implementation) : implementation_(std::move(implementation)) {}
  bool installed = false;
  void reportWebViewErrorStats(const std::shared_ptr<runtime::PluginCall>& call);

 private:
  std::shared_ptr<DrovikUpdater> implementation_;
};

class PreviewSessions {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr const char* previewSessionDefaultsKey = "HalvioUpdater.previewSession";
  static constexpr const char* previewSessionAlertPendingDefaultsKey = "HalvioUpdater.previewSessionAlertPending";
  static constexpr const char* previewPreviousShakeChannelSelectorDefaultsKey =
      "HalvioUpdater.previewPreviousShakeChannelSelector";
  static constexpr const char* previewAppIdDefaultsKey = "HalvioUpdater.previewAppId";
  static constexpr const char* previewSessionsDefaultsKey = "HalvioUpdater.previewSessions";
  static constexpr const char* previewPreviousNextBundleDefaultsKey = "HalvioUpdater.previewPreviousNextBundle";

  PreviewSessions(UpdaterContext& context, DefaultChannelState& channelState)
      : context_(context), channelState_(channelState) {}

  static std::optional<std::string> normalizedOptionalAppId(const std::optional<std::string>& appId);
  static DomainError makePreviewError(const std::string& message) { return DomainError("HalvioUpdaterPreview", 0, message); }

  void schedulePinchMenuGestureRefresh();
  void disablePreviewSessionByConfig();
  bool restoreDefaultChannelAfterPreview();
  void clearPreviewSessionAfterNativeBuildChange();
  void handlePreviewDeepLinkAtLaunch() {}
  void schedulePreviewSessionAlert();
  nlohmann::json recordPreviewSession(const BundleInfo& bundle, const std::optional<std::string>& name);

  WebViewStatsReporter* webViewStatsReporter() const { return reporter_.get(); }
  void makeWebViewStatsReporter() { reporter_ = std::make_shared<WebViewStatsReporter>(context_.core()); }

  // Page methods 6 to 12 and 28.
  void startPreviewSession(const CallPtr& call);
  void listPreviews(const CallPtr& call);
  void setPreview(const CallPtr& call);
  void resetPreview(const CallPtr& call);
  void deletePreview(const CallPtr& call);
  void checkPreviewUpdate(const CallPtr& call);
  void updatePreview(const CallPtr& call);
  void reportWebViewError(const CallPtr& call);

 private:
  // True (call answered) when previews are off.
  bool refuse(const CallPtr& call, const std::string& message);
  void notAvailable(const CallPtr& call);

  UpdaterContext& context_;
  DefaultChannelState& channelState_;
  std::shared_ptr<WebViewStatsReporter> reporter_;
};

}  // namespace updater::plugin
