// Questions to the update service that install nothing: the latest bundle, the files of a manifest
// still missing here and their download size, and a trigger for the automatic run.
//
// Thread-safety: the page methods return at once; service work runs on global queues.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/scheduling/AutomaticUpdateRun.h"

#include <runtime/PluginCall.h>

namespace updater::plugin {

class UpdateQueries {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  UpdateQueries(UpdaterContext& context, UpdaterEvents& events, AutomaticUpdateRun& run)
      : context_(context), events_(events), run_(run) {}

  void getLatest(const CallPtr& call);
  void getMissingBundleFiles(const CallPtr& call);
  void getBundleDownloadSize(const CallPtr& call);
  void triggerUpdateCheck(const CallPtr& call);

  // "queued", "unavailable", "already_running" or "preview_session".
  std::string runTriggerUpdateCheck();
  // Fills the answer's missing files and download size from its manifest.
  void checkManifestFiles(AppVersion& answer);

 private:
  void getLatestInBackground(const std::optional<std::string>& channel, const std::optional<std::string>& appId,
                             bool includeBundleSize, const CallPtr& call);
  // Runs the body on a global queue while the plugin lives; the call is rejected if it went.
  void inBackground(platform::dispatch::QoS qos, const CallPtr& call, std::function<void()> body);

  UpdaterContext& context_;
  UpdaterEvents& events_;
  AutomaticUpdateRun& run_;
};

}  // namespace updater::plugin
