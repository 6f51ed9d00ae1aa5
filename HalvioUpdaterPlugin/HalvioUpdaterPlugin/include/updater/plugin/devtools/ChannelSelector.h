// The channel selector: a tester switches the device to another update channel from native dialogs
// and gets that channel's bundle at once. It loads the channel list from the service, offers the
// names five at a time (with a search for the rest), sets the chosen channel on the service and as
// the default channel, asks for that channel's latest bundle, downloads and verifies it, stages it
// as the next bundle and offers "Reload Now". Every step ends in an alert over the window.
//
// Thread-safety: the dialogs are made and answered on the main thread; the service requests and
// the download run on a global queue and hand every dialog change back to main.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/bundles/DownloadMethod.h"
#include "updater/plugin/channels/DefaultChannelState.h"
#include "updater/plugin/previews/MenuAlerts.h"

#include "updater/records/ListChannels.h"

#include <memory>
#include <string>
#include <vector>

namespace updater::plugin {

class ChannelSelector {
 public:
  using Window = MenuAlerts::Window;
  using Channels = std::vector<nlohmann::ordered_json>;
  static constexpr std::size_t kNamesPerSheet = 5;

  struct Parts {
    UpdaterContext& context;
    MenuAlerts& alerts;
    DefaultChannelState& channelState;
    BundleReloader& reloader;
    DownloadMethod& download;
  };

  explicit ChannelSelector(Parts parts) : p_(parts) {}

  // Opens the loading alert; false when nothing could be shown (no window, a dialog on top). When a
  // dialog comes up before the queued alert is presented, nothing is fetched and `refused` runs.
  // REQUIRES: main thread.
  bool showChannelSelector(const Window& window, std::function<void()> refused = nullptr);
  // The picker of these channels (their "name" texts, in order). Main thread.
  void showChannelPicker(const Channels& channels, const Window& window);
  void showChannelSearch(const Channels& channels, const Window& window);
  void applyChannelSearch(const std::optional<std::string>& typed, const Channels& channels, const Window& window);
  // The progress alert, then the switch on a global queue. Main thread.
  void beginChannelSwitch(const std::string& name, const Window& window);
  // The switch itself; every ending dismisses the progress alert `progress` and shows its outcome.
  void switchChannelAndCheckUpdate(const std::string& name, platform::ui::AlertId progress, const Window& window);

  static std::vector<std::string> channelNames(const Channels& channels);

 private:
  struct Loading;
  void handleChannelListResult(const std::shared_ptr<Loading>& loading, const Window& window);
  // On main: dismisses the progress alert, then shows what `show` presents.
  void finish(platform::ui::AlertId progress, const Window& window, std::function<void()> show);
  void setProgressMessage(platform::ui::AlertId progress, const Window& window, const std::string& message);
  void showUpdateReadyAlert(const std::string& message, const Window& window, const BundleInfo& staged,
                            const std::string& version);
  void applyStagedChannelBundle(const BundleInfo& staged, const std::string& version, const Window& window);

  Parts p_;
};

}  // namespace updater::plugin
