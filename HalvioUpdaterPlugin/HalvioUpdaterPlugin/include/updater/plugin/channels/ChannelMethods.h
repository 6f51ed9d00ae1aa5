// The page methods that join, leave, read and list update channels. Each runs the core's blocking
// request on a global queue, keeps the default-channel state file in step after a change, and
// answers on the main thread.
//
// Thread-safety: the page methods return at once.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/channels/DefaultChannelState.h"
#include "updater/plugin/scheduling/AutomaticUpdateRun.h"
#include "updater/plugin/scheduling/UpdateActivation.h"

#include <runtime/PluginCall.h>

namespace updater::plugin {

class ChannelMethods {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  ChannelMethods(UpdaterContext& context, UpdaterEvents& events, DefaultChannelState& state,
                 UpdateActivation& activation, AutomaticUpdateRun& run)
      : context_(context), events_(events), state_(state), activation_(activation), run_(run) {}

  void setChannel(const CallPtr& call);
  void unsetChannel(const CallPtr& call);
  void getChannel(const CallPtr& call);
  void listChannels(const CallPtr& call);

  // "missing_config", "channel_private" (set only) or "request_failed".
  static std::string errorCategory(const std::string& error, bool forSetChannel);

 private:
  void setChannelInBackground(const std::string& channel, const CallPtr& call, bool trigger);
  void unsetChannelInBackground(const CallPtr& call, bool trigger);
  void getChannelInBackground(const CallPtr& call);
  void listChannelsInBackground(const CallPtr& call);
  void saveCallAndDispatch(const CallPtr& call, std::function<void()> body);
  void autoUpdateAfterChange(bool trigger);
  void rejectFailed(const CallPtr& call, const std::string& code, const std::string& error, bool forSetChannel);

  UpdaterContext& context_;
  UpdaterEvents& events_;
  DefaultChannelState& state_;
  UpdateActivation& activation_;
  AutomaticUpdateRun& run_;
};

}  // namespace updater::plugin
