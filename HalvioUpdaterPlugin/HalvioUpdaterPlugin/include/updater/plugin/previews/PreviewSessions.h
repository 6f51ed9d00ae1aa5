// Preview sessions: a tester runs a bundle other than the live one and comes back to it later.
// Starting saves the live state (current and next bundle, app id, default channel, menu switches)
// and marks the session on; switching applies a preview bundle already on the device; leaving puts
// every saved piece back. Also the start-up tidying (a session no longer allowed, one that outlived
// a native update), the menu's "Reload preview" and the one-time "Preview started" alert.
//
// A switch and its reload are one step of the bundle reloader: when the reload fails the store's
// pointers go back, and so does the session (its fields, keys, app id, the core's preview flag and
// the live state saved for it); the failure is answered as one. The session's keys are written under the
// registry's lock, so a listing never sees half a session.
//
// Thread-safety: every method may be called from any thread except where noted; page methods do
// their work on a global queue, reloads and dialogs go to the main thread themselves.
#pragma once

#include "updater/plugin/base/HookSlot.h"
#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/bundles/DownloadMethod.h"
#include "updater/plugin/channels/DefaultChannelState.h"
#include "updater/plugin/previews/MenuAlerts.h"
#include "updater/plugin/previews/PreviewPayloadClient.h"
#include "updater/plugin/previews/PreviewRegistry.h"
#include "updater/plugin/previews/PreviewTransitionLoader.h"

#include <runtime/PluginCall.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace updater::plugin {

class PreviewSessions {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr const char* previewSessionDefaultsKey = "HalvioUpdater.previewSession";
  static constexpr const char* previewSessionAlertPendingDefaultsKey = "HalvioUpdater.previewSessionAlertPending";
  static constexpr const char* previewPreviousShakeMenuDefaultsKey = "HalvioUpdater.previewPreviousShakeMenu";
  static constexpr const char* previewPreviousShakeChannelSelectorDefaultsKey =
      "HalvioUpdater.previewPreviousShakeChannelSelector";
  static constexpr const char* previewPreviousNextBundleDefaultsKey = "HalvioUpdater.previewPreviousNextBundle";
  static constexpr const char* previewPreviousAppIdDefaultsKey = "HalvioUpdater.previewPreviousAppId";
  static constexpr const char* previewAppIdDefaultsKey = PreviewRegistry::previewAppIdDefaultsKey;
  static constexpr const char* previewPayloadUrlDefaultsKey = PreviewRegistry::previewPayloadUrlDefaultsKey;
  static constexpr const char* previewNameDefaultsKey = PreviewRegistry::previewNameDefaultsKey;
  static constexpr const char* previewSourceDefaultsKey = PreviewRegistry::previewSourceDefaultsKey;
  static constexpr const char* previewSessionsDefaultsKey = PreviewRegistry::previewSessionsDefaultsKey;
  // The archive address of a payload that has only a manifest: parsed, never fetched.
  static constexpr const char* placeholderArchiveUrl = "https://preview.invalid/no.zip";
  static constexpr int kAlertDelayMilliseconds = 600;

  struct Parts {
    UpdaterContext& context;
    DefaultChannelState& channelState;
    PreviewRegistry& registry;
    PreviewPayloadClient& payloads;
    PreviewTransitionLoader& loader;
    MenuAlerts& alerts;
    BundleReloader& reloader;
    DownloadMethod& download;
  };

  explicit PreviewSessions(Parts parts) : p_(parts) {}

  static std::optional<std::string> normalizedOptionalAppId(const std::optional<std::string>& appId) {
    return PreviewRegistry::normalizedOptionalAppId(appId);
  }

  // The menu gesture follows the switches: the gesture component fills this slot.
  void setGestureRefresh(std::function<void()> refresh);
  void schedulePinchMenuGestureRefresh();

  // Page methods.
  void startPreviewSession(const CallPtr& call);
  void setPreview(const CallPtr& call);
  void resetPreview(const CallPtr& call);

  // The menu's twin of setPreview, on its caller's thread: true when the preview is shown.
  bool setPreviewFromMenu(const std::string& id);
  // Saves the live state before a preview is applied (nothing when a session is on already).
  bool preparePreviewFallback();
  void activatePreviewSession();
  void applyPreviewMetadata(const nlohmann::json& entry);
  nlohmann::json recordPreviewSession(const BundleInfo& bundle, const std::optional<std::string>& replacedId) {
    return p_.registry.recordPreviewSession(bundle, replacedId);
  }

  // Leaving. `reason` only names the caller in the log.
  std::optional<BundleInfo> previewFallbackForLeaving(const std::string& reason);
  void endPreviewSession(bool keepCorePreviewFlag);
  // Makes the live bundle current and reloads; false with the store and page as they were.
  bool resetToPreviewFallback();
  // The page's and the menu's leave: back to the live bundle, the session ended (the core's preview
  // flag kept until that bundle is ready) and "reset" sent; false with the session unchanged.
  bool leavePreviewSession();
  void clearPreviewSessionKeys();
  void restoreNextBundleAfterPreview();
  void restoreAppIdAfterPreview();

  // Start-up tidying.
  void disablePreviewSessionByConfig();
  void clearPreviewSessionAfterNativeBuildChange();

  // The menu's "Reload preview": the running preview again, or its payload's newer version.
  bool reloadPreviewSession();
  bool refreshPreviewFromPayload(const std::string& url);
  // Downloads and checks a preview's bundle: archives need a checksum the engine can verify.
  BundleInfo downloadPreviewBundle(const PreviewPayload& payload);

  // The one-time "Preview started" alert, 600 ms from now, when one is pending.
  void schedulePreviewSessionAlert();
  // REQUIRES: main thread.
  void showPreviewSessionAlert();

  bool sessionEnabled() const;

 private:
  struct SwitchUndo;
  SwitchUndo captureSwitchUndo();
  void restoreSwitchUndo(const SwitchUndo& undo);
  // Applies the stored preview `id` (its list entry given) and reloads; the failure's message, or
  // none, with the session and the saved live state as they were. `reasonPrefix` names the loader
  // reasons.
  std::optional<std::string> switchPreview(const std::string& id, const nlohmann::json& entry,
                                           const std::string& reasonPrefix);
  void emitSet(const BundleInfo& bundle);
  void menuSwitchesFromConfig(bool withGesture);
  bool bundleIsInstallable(const BundleInfo& bundle) const;
  UpdaterContext& context() const { return p_.context; }

  Parts p_;
  HookSlot<void()> gestureRefresh_;
};

}  // namespace updater::plugin
