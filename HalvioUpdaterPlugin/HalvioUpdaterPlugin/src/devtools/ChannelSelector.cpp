/*
 * Lets the user pick an update channel and moves the app to that channel's latest bundle. The
 * channel list loads on a background queue behind a cancellable alert, then leads to a sheet or a
 * name search, then to the switch itself, which downloads and stages a bundle and offers a reload.
 * No step waits for the next: each hands its data by value, and the window as a weak reference, to
 * a closure that runs once an alert or a background call has finished. Functions that present a
 * choice expect the main thread, while switchChannelAndCheckUpdate blocks and must stay off it.
 */
#include "updater/plugin/devtools/ChannelSelector.h"

#include "updater/plugin/base/PluginHelpers.h"
#include "updater/plugin/base/StartupConfiguration.h"
#include "updater/plugin/previews/PreviewRegistry.h"
#include "updater/plugin/previews/PreviewSessions.h"

#include "updater/client/ServiceAddress.h"
#include "updater/records/Text.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
namespace ui = platform::ui;

// Joins two events that can come in either order: the list arriving and the loading alert closing.
// Whichever comes second calls handleChannelListResult, so a result is handled once, and not while
// the alert is still up.
struct ChannelSelector::Loading {
  bool closed = false;     // the loading alert has gone (cancelled or dismissed)
  bool cancelled = false;  // by its "Cancel"
  std::optional<ListChannels> result;
  ui::AlertId id = 0;
};

// Entries without a string name are skipped, so positions here need not match positions in
// `channels`: three channels whose second has no name give two names. The picker therefore looks
// up its answer in the names, not in the channels.
std::vector<std::string> ChannelSelector::channelNames(const Channels& channels) {
  std::vector<std::string> names;
  for (const auto& channel : channels) {
    auto it = channel.find("name");
    if (it != channel.end() && it->is_string()) names.push_back(it->get<std::string>());
  }
  return names;
}

// True means the loading alert was handed over for presenting, not that a channel was chosen.
// False means the window is gone or another dialog is on top; `refused` is not called then, so the
// caller handles that case from the return value.
bool ChannelSelector::showChannelSelector(const Window& window, std::function<void()> refused) {
  dispatch::requireMainThread("ChannelSelector::showChannelSelector");
  auto presenter = window.lock();
  if (!presenter) return false;
  if (MenuAlerts::hasDialogOnTop(presenter)) {
    p_.context.logger().info("UIAlertController is already presented");
    return false;
  }
  auto loading = std::make_shared<Loading>();
  ui::AlertRequest request{ui::AlertStyle::Alert, "Loading Channels...", std::nullopt, {{"Cancel", ui::ActionStyle::Cancel}},
                           std::nullopt, true};
  // `shown` runs within the present, which holds the plugin.
  p_.alerts.presentDismissableLater(
      window, std::move(request),
      [this, window, loading](ui::AlertId id) {
        // Stored before the load starts, because the arriving result needs the id to dismiss this
        // alert.
        loading->id = id;
        dispatch::globalQueue(dispatch::QoS::UserInitiated).async(p_.context.whileAlive([this, window, loading] {
          ListChannels result = p_.context.core()->listChannels();
          // The result goes back to the main queue before it is stored, so the worker itself never
          // writes to `loading`.
          dispatch::mainQueue().async(p_.context.whileAlive([this, window, loading, result = std::move(result)] {
            loading->result = result;
            // While the alert is up, the result is only stored and the alert dismissed; the
            // outcome handler below then picks the result up. Handling it here as well would show
            // the picker twice.
            if (!loading->closed) {
              if (auto presenter = window.lock()) presenter->dismissAlert(loading->id);
              return;  // the dismissal's completion goes on
            }
            handleChannelListResult(loading, window);
          }));
        }));
      },
      p_.context.whileAlive([this, window, loading](const ui::AlertOutcome& outcome) {
        loading->closed = true;
        if (outcome.action) loading->cancelled = true;
        // Without a result there is nothing to show yet. After a "Cancel" the load still runs to
        // its end, and its late result is dropped by the `cancelled` test in
        // handleChannelListResult.
        if (loading->result) handleChannelListResult(loading, window);
      }),
      std::move(refused));
  return true;
}

// Needs `loading->result` to be set, since it is dereferenced unchecked; both callers make sure of
// that. An error is reported ahead of an empty list, so a failed load is not mistaken for having
// no channels.
void ChannelSelector::handleChannelListResult(const std::shared_ptr<Loading>& loading, const Window& window) {
  if (loading->cancelled) return;
  const ListChannels& result = *loading->result;
  if (!result.error.empty()) {
    p_.alerts.showMenuErrorAlert("Failed to load channels: " + result.error, window);
    return;
  }
  if (result.channels.empty()) {
    p_.alerts.showMenuErrorAlert("No channels available for self-assignment", window);
    return;
  }
  showChannelPicker(result.channels, window);
}

void ChannelSelector::showChannelPicker(const Channels& channels, const Window& window) {
  dispatch::requireMainThread("ChannelSelector::showChannelPicker");
  const std::vector<std::string> names = channelNames(channels);
  ui::AlertRequest request{ui::AlertStyle::ActionSheet, "Select Channel", "Choose a channel to switch to", {}, std::nullopt, false};
  // Buttons are laid out as names, then "More channels..." if needed, then "Cancel", and the
  // handler decodes the index by that order. If the limit were 10, 12 names would give 0 to 9 for
  // names, 10 for more and 11 for cancel; with 8 names, index 8 is "Cancel".
  const std::size_t shown = std::min(names.size(), kNamesPerSheet);
  for (std::size_t i = 0; i < shown; ++i) request.actions.push_back({names[i]});
  const bool more = names.size() > kNamesPerSheet;
  if (more) request.actions.push_back({"More channels..."});
  request.actions.push_back({"Cancel", ui::ActionStyle::Cancel});
  p_.alerts.presentLater(window, std::move(request),
                         p_.context.whileAlive([this, window, names, channels, shown, more](const ui::AlertOutcome& outcome) {
                           if (!outcome.action || window.expired()) return;
                           const std::size_t index = *outcome.action;
                           // `more` has to be tested along with the index, because without the
                           // extra button the index equal to `shown` belongs to "Cancel", which
                           // does nothing.
                           if (index < shown) beginChannelSwitch(names[index], window);
                           else if (more && index == shown) showChannelSearch(channels, window);
                         }));
}

// Searches just the list it is given. Reached from a sheet of search results, it narrows those
// results further instead of starting again from all channels.
void ChannelSelector::showChannelSearch(const Channels& channels, const Window& window) {
  dispatch::requireMainThread("ChannelSelector::showChannelSearch");
  ui::AlertRequest request{ui::AlertStyle::Alert, "Search Channels", "Enter channel name to search",
                           {{"Search"}, {"Cancel", ui::ActionStyle::Cancel}}, "Channel name...", false};
  p_.alerts.presentLater(window, std::move(request), p_.context.whileAlive([this, window, channels](const ui::AlertOutcome& outcome) {
    // Index 0 is "Search". "Cancel" and a dismissal without an action both end the flow here.
    if (outcome.action == std::optional<std::size_t>(0)) applyChannelSearch(outcome.text, channels, window);
  }));
}

// Matches any part of the name, ignoring case. With channels "beta", "Bench" and "main", typing
// "BE" finds two and opens the picker again, while "bet" finds one and switches to it straight
// away.
void ChannelSelector::applyChannelSearch(const std::optional<std::string>& typed, const Channels& channels,
                                         const Window& window) {
  dispatch::requireMainThread("ChannelSelector::applyChannelSearch");
  if (window.expired()) return;
  const std::string query = typed ? text::lowercased(*typed) : "";
  // An empty query filters nothing, so the user returns to the sheet with the same list.
  if (query.empty()) {
    showChannelPicker(channels, window);
    return;
  }
  // Both lists grow together and leave out unnamed channels, so the count tested below equals the
  // number of names the picker would offer.
  Channels matching;
  std::vector<std::string> names;
  for (const auto& channel : channels) {
    auto it = channel.find("name");
    if (it == channel.end() || !it->is_string()) continue;
    const std::string name = it->get<std::string>();
    if (text::lowercased(name).find(query) == std::string::npos) continue;
    matching.push_back(channel);
    names.push_back(name);
  }
  if (names.empty()) p_.alerts.showMenuErrorAlert("No channels found matching '" + query + "'", window);
  else if (names.size() == 1) beginChannelSwitch(names.front(), window);
  else showChannelPicker(matching, window);
}

// The progress alert has no buttons, so the code has to take it down. The work starts only once
// the alert is shown, because its id is needed to change the message and to dismiss it.
void ChannelSelector::beginChannelSwitch(const std::string& name, const Window& window) {
  dispatch::requireMainThread("ChannelSelector::beginChannelSwitch");
  ui::AlertRequest request{ui::AlertStyle::Alert, "Switching to " + name, "Setting channel...", {}, std::nullopt, true};
  // A window closed meanwhile shows nothing and calls nothing.
  p_.alerts.presentDismissableLater(
      window, std::move(request),
      [this, window, name](ui::AlertId id) {
        dispatch::globalQueue(dispatch::QoS::UserInitiated).async(
            p_.context.whileAlive([this, window, name, id] { switchChannelAndCheckUpdate(name, id, window); }));
      },
      nullptr);
}

// Ends the progress alert from a background thread. `show` runs even if the window has gone, so it
// must cope with that itself; only the dismissal is skipped.
void ChannelSelector::finish(ui::AlertId progress, const Window& window, std::function<void()> show) {
  dispatch::mainQueue().async(p_.context.whileAlive([window, progress, show = std::move(show)] {
    // Queued behind the progress alert, so it follows once that has gone.
    show();
    if (auto presenter = window.lock()) presenter->dismissAlert(progress);
  }));
}

// Posts to the same serial main queue as finish, so a message set earlier is applied before the
// alert is dismissed.
void ChannelSelector::setProgressMessage(ui::AlertId progress, const Window& window, const std::string& message) {
  dispatch::mainQueue().async(p_.context.whileAlive([window, progress, message] {
    if (auto presenter = window.lock()) presenter->setAlertMessage(progress, message);
  }));
}

// Runs the whole switch in sequence and blocks while it does. Each return path calls finish once,
// directly or through `fail`; a new early return must do so too, or the buttonless progress alert
// stays on screen.
void ChannelSelector::switchChannelAndCheckUpdate(const std::string& name, ui::AlertId progress, const Window& window) {
  dispatch::requireOffMain("ChannelSelector::switchChannelAndCheckUpdate");
  auto core = p_.context.core();
  const auto fields = p_.context.fields();
  // Captures by reference because it is used only within this call. The inner closure runs later
  // on the main queue, so it copies the message and the window.
  auto fail = [&](const std::string& message) {
    finish(progress, window, [this, message, window] { p_.alerts.showMenuErrorAlert(message, window); });
  };
  const SetChannel set = core->setChannel(name, DefaultChannelState::defaultChannelDefaultsKey,
                                          fields.settings.allowSetDefaultChannel, fields.settings.defaultChannel);
  // From here on the channel has been set, so later failures mostly begin with "Channel set to",
  // telling the user that the switch held even though the update did not.
  if (!set.error.empty()) return fail("Failed to set channel: " + set.error);
  if (!p_.channelState.persistDefaultChannelState())
    return fail("Channel set to " + name + ", but local persistence failed.");
  setProgressMessage(progress, window, "Checking for updates...");
  const std::string updateUrl =
      fields.updateUrl.empty() ? std::string(StartupConfiguration::kDefaultServiceBase) + "/updates" : fields.updateUrl;
  if (!isServiceAddress(updateUrl))
    return fail("Channel set to " + name + ". Invalid update URL, could not check for updates.");
  const AppVersion answer = core->getLatest(updateUrl, name);
  auto present = [](const std::optional<std::string>& t) { return t && !t->empty(); };
  std::string detail = "server did not provide a message";
  // The first non-empty text wins, in the order message, error, kind. An empty message with the
  // error "no build" gives "no build"; if all three are empty, the default above stays.
  for (const auto* candidate : {&answer.message, &answer.error, &answer.kind})
    if (present(*candidate)) {
      detail = **candidate;
      break;
    }
  const std::string kind = answer.kind.value_or("");
  // An error text alone counts as a failure, but not beside "up_to_date" or "blocked", which have
  // their own reports below. So an error with an empty kind fails, and the same error with
  // "up_to_date" ends as a success.
  if (kind == "failed" || (present(answer.error) && kind != "up_to_date" && kind != "blocked"))
    return fail("Channel set to " + name + ". Update check failed: " + detail);
  if (kind == "blocked") return fail("Channel set to " + name + ". Update check blocked: " + detail);
  const bool hasManifest = answer.manifest && !answer.manifest->empty();
  // An answer with neither an address nor a manifest leaves nothing to download, so it is treated
  // as up to date whatever its kind says.
  if (kind == "up_to_date" || (answer.url.empty() && !hasManifest)) {
    const std::string message = "Channel set to " + name + ". Already on latest version.";
    finish(progress, window, [this, message, window] { p_.alerts.showMenuSuccessAlert(message, window); });
    return;
  }
  setProgressMessage(progress, window, "Downloading update " + answer.version + "...");
  // Only an archive download uses the answer's address. With a manifest a placeholder takes its
  // place below, so the address is not checked.
  if (!hasManifest && !PreviewRegistry::parsePreviewDownloadUrl(answer.url))
    return fail("Failed to download update: invalid update URL.");
  std::optional<BundleInfo> bundle;
  try {
    // Verified like every other install: an archive needs a checksum the engine can check.
    bundle = p_.download.downloadAndVerify(hasManifest ? std::string(PreviewSessions::placeholderArchiveUrl) : answer.url,
                                           answer.version, answer.sessionKey.value_or(""), answer.checksum,
                                           hasManifest ? answer.manifest : std::nullopt, true);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to download update: ") + e.what());
  }
  // A bundle the store refuses to stage (its folder gone or incomplete) is never offered for a reload.
  if (!core->setNextBundle(bundle->getId()))
    return fail("Channel set to " + name + ", but the downloaded update could not be staged.");
  const std::string message = "Update downloaded! Reload to apply version " + answer.version + "?";
  // Copies the bundle and the version, because this function has returned by the time the alert is
  // answered.
  finish(progress, window, [this, message, window, staged = *bundle, version = answer.version] {
    showUpdateReadyAlert(message, window, staged, version);
  });
}

// "Later" needs no handling: the bundle was already staged as the next one before this alert was
// queued. "Reload Now", index 1, switches to it at once.
void ChannelSelector::showUpdateReadyAlert(const std::string& message, const Window& window, const BundleInfo& staged,
                                           const std::string& version) {
  p_.context.logger().info(text::escapedForLog(message));
  ui::AlertRequest request{ui::AlertStyle::Alert, "Update Ready", message,
                           {{"Later", ui::ActionStyle::Cancel}, {"Reload Now"}}, std::nullopt, false};
  p_.alerts.presentLater(window, std::move(request), p_.context.whileAlive([this, window, staged, version](const ui::AlertOutcome& outcome) {
    if (outcome.action == std::optional<std::size_t>(1)) applyStagedChannelBundle(staged, version, window);
  }));
}

// Silent on success. Only a false result from the reloader raises an alert, which names the
// version that could not be shown.
void ChannelSelector::applyStagedChannelBundle(const BundleInfo& staged, const std::string& version, const Window& window) {
  auto core = p_.context.core();
  // The switch and its reload are one step: a reload that fails leaves the page's bundle current.
  const bool shown = p_.reloader.switchWithReload([&] { return core->set(staged.getId()); }, true);
  if (!shown) p_.alerts.showMenuErrorAlert("Failed to apply update: could not reload version " + version + ".", window);
}

}  // namespace updater::plugin
