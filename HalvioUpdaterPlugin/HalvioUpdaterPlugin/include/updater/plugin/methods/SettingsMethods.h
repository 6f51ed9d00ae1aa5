// The small page methods that read or change a setting or an identity: the three service
// endpoints, the custom id, the application id, the versions, the device id, the last failed
// update and the developer-menu switches. Each answers before it returns.
//
// Thread-safety: the fields they change are the context's and the core's, both guarded.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/launch/LaunchHousekeeping.h"
#include "updater/plugin/previews/PreviewSessions.h"

#include <runtime/PluginCall.h>

namespace updater::plugin {

class SettingsMethods {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;
  static constexpr const char* customIdDefaultsKey = "HalvioUpdater.customId";
  static constexpr const char* updateUrlDefaultsKey = "HalvioUpdater.updateUrl";
  static constexpr const char* statsUrlDefaultsKey = "HalvioUpdater.statsUrl";
  static constexpr const char* channelUrlDefaultsKey = "HalvioUpdater.channelUrl";

  SettingsMethods(UpdaterContext& context, LaunchHousekeeping& housekeeping, PreviewSessions& previews)
      : context_(context), housekeeping_(housekeeping), previews_(previews) {}

  void setUpdateUrl(const CallPtr& call);
  void setStatsUrl(const CallPtr& call);
  void setChannelUrl(const CallPtr& call);
  void setCustomId(const CallPtr& call);
  void getDeviceId(const CallPtr& call);
  void getPluginVersion(const CallPtr& call);
  void getBuiltinVersion(const CallPtr& call);
  void getFailedUpdate(const CallPtr& call);
  void setShakeMenu(const CallPtr& call);
  void isShakeMenuEnabled(const CallPtr& call);
  void setShakeChannelSelector(const CallPtr& call);
  void isShakeChannelSelectorEnabled(const CallPtr& call);
  void getAppId(const CallPtr& call);
  void setAppId(const CallPtr& call);

 private:
  void setEndpoint(const CallPtr& call, const std::string& method, const char* defaultsKey,
                   const std::function<void(const std::string&)>& store);
  void rejectLogged(const CallPtr& call, const std::string& message);

  UpdaterContext& context_;
  LaunchHousekeeping& housekeeping_;
  PreviewSessions& previews_;
};

}  // namespace updater::plugin
