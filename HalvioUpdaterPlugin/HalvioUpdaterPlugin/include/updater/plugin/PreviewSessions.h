// Preview sessions, as far as the rest of the plugin needs them today: the preview page methods
// (refused unless "allowPreview" is set; listing and deletion work, the sessions themselves come
// with the preview work), the recording `set` does while a session is on, the restore of the
// default channel saved when a preview began and the preview keys dropped after a native update.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "updater/plugin/DefaultChannelState.h"
#include "updater/plugin/PreviewRegistry.h"
#include "updater/plugin/UpdaterContext.h"

#include "updater/DomainError.h"

#include <runtime/PluginCall.h>

#include <memory>
#include <optional>
#include <string>

namespace updater::plugin {

class PreviewSessions {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr const char* previewSessionDefaultsKey = "HalvioUpdater.previewSession";
  static constexpr const char* previewSessionAlertPendingDefaultsKey = "HalvioUpdater.previewSessionAlertPending";
  static constexpr const char* previewPreviousShakeChannelSelectorDefaultsKey =
      "HalvioUpdater.previewPreviousShakeChannelSelector";
  static constexpr const char* previewAppIdDefaultsKey = PreviewRegistry::previewAppIdDefaultsKey;
  static constexpr const char* previewSessionsDefaultsKey = PreviewRegistry::previewSessionsDefaultsKey;
  static constexpr const char* previewPreviousNextBundleDefaultsKey = "HalvioUpdater.previewPreviousNextBundle";

  PreviewSessions(UpdaterContext& context, DefaultChannelState& channelState, PreviewRegistry& registry)
      : context_(context), channelState_(channelState), registry_(registry) {}

  static std::optional<std::string> normalizedOptionalAppId(const std::optional<std::string>& appId) {
    return PreviewRegistry::normalizedOptionalAppId(appId);
  }
  static DomainError makePreviewError(const std::string& message) { return PreviewRegistry::makePreviewError(message); }

  void schedulePinchMenuGestureRefresh();
  void disablePreviewSessionByConfig();
  bool restoreDefaultChannelAfterPreview();
  void clearPreviewSessionAfterNativeBuildChange();
  void handlePreviewDeepLinkAtLaunch() {}
  void schedulePreviewSessionAlert();
  nlohmann::json recordPreviewSession(const BundleInfo& bundle, const std::optional<std::string>& replacedId) {
    return registry_.recordPreviewSession(bundle, replacedId);
  }

  // Page methods 6 to 12.
  void startPreviewSession(const CallPtr& call);
  void listPreviews(const CallPtr& call);
  void setPreview(const CallPtr& call);
  void resetPreview(const CallPtr& call);
  void deletePreview(const CallPtr& call);
  void checkPreviewUpdate(const CallPtr& call);
  void updatePreview(const CallPtr& call);

 private:
  // True (call answered) when previews are off.
  bool refuse(const CallPtr& call, const std::string& message);
  void notAvailable(const CallPtr& call);

  UpdaterContext& context_;
  DefaultChannelState& channelState_;
  PreviewRegistry& registry_;
};

}  // namespace updater::plugin
