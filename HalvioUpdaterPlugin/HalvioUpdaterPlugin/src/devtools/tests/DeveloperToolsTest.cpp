// The developer tools as a tester meets them: the shake chord and the three-finger pinch open the
// preview menu or the channel selector at most once per 1.2 s; the selector lists the service's
// channels, searches them, switches, downloads the channel's bundle and offers "Reload Now"; the
// menu switches, searches and leaves previews. The window is a scripted presenter answered as a
// user would; the service is the local one on 127.0.0.1.
#include "updater/plugin/testing/PluginTestSupport.h"

namespace updater::plugin::test {
namespace {

using platform::ui::AlertStyle;
using Recognizer = platform::ui::ThreeFingerPinchGestureRecognizer;

class DeveloperToolsTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    MenuGestures::resetCooldownForTesting();
    configure({{"allowPreview", true}, {"allowShakeChannelSelector", true}, {"appId", "org.live"}});
    // The "beta" channel offers 2.0.0 as a real archive.
    publishArchive("2.0.0.zip", "<html>beta 2.0.0</html>");
  }

  void install(const std::string& id, const std::string& version) {
    afterLaunchCleanup();
    writeFile(bundles() / id / "index.html", "<html>" + id + "</html>");
    core().saveBundleInfo(id, BundleInfo(id, version, BundleStatus::PENDING, std::chrono::system_clock::now(), ""));
  }

  // Waits for an alert with that title to be up; its request.
  std::optional<platform::ui::AlertRequest> awaitAlert(const std::string& title) {
    std::optional<platform::ui::AlertRequest> request;
    eventually([&] {
      return onMain([&] {
        if (presenter->isAlertUp() && presenter->currentAlert().request.title == title)
          request = presenter->currentAlert().request;
        return request.has_value();
      });
    }, std::chrono::seconds(15));
    return request;
  }
  std::vector<std::string> titles(const platform::ui::AlertRequest& request) {
    std::vector<std::string> out;
    for (const auto& a : request.actions) out.push_back(a.title);
    return out;
  }
  std::string message() { return onMain([&] { return presenter->currentAlert().messages.back(); }); }
  void choose(const std::string& action, std::optional<std::string> text = std::nullopt) {
    onMain([&] { presenter->choose(action, text); });
  }
  bool shake() { return onMain([&] { return presenter->shake(); }); }
  bool nothingUp() { return !onMain([&] { return presenter->isAlertUp(); }); }

  // Three touches around (200, 200) at span `span`; moved to `to` when given.
  void pinch(Recognizer& r, double span, std::vector<double> to) {
    const double d[3][2] = {{0, 1}, {0.8660254, -0.5}, {-0.8660254, -0.5}};
    for (int i = 0; i < 3; ++i) r.touchBegan(i + 1, {200 + d[i][0] * span, 200 + d[i][1] * span});
    for (double s : to)
      for (int i = 0; i < 3; ++i) r.touchMoved(i + 1, {200 + d[i][0] * s, 200 + d[i][1] * s});
    for (int i = 0; i < 3; ++i) r.touchEnded(i + 1);
  }

  void startSessionWithPreviews(int count) {
    json registry = json::object();
    for (int i = 1; i <= count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "prev%06d", i);
      install(id, "9.0." + std::to_string(i));
      registry[id] = {{"name", "Preview " + std::to_string(i)}, {"lastUsedAt", "2026-01-0" + std::to_string(i) + "T00:00:00.000Z"}};
    }
    defaults->set(PreviewRegistry::previewSessionsDefaultsKey, registry);
    ASSERT_TRUE(call("startPreviewSession").success);
    ASSERT_TRUE(call("set", {{"id", "prev000001"}}).success);
    // The one-time alert comes first.
    ASSERT_TRUE(awaitAlert("Preview started"));
    choose("Got it");
  }
};

TEST_F(DeveloperToolsTest, TheShakeOpensTheChannelSelectorWhichSwitchesAndOffersTheBundle) {
  start();
  // The service holds the list back until the loading alert has been seen.
  service.setSwitch({{"path", "/channel_self"}, {"mode", "stall"}});
  ASSERT_TRUE(eventually([&] { return shake(); })) << "the chord has a handler once the plugin loaded";
  ASSERT_TRUE(awaitAlert("Loading Channels..."));
  // A second shake within 1.2 s is held back.
  shake();
  EXPECT_TRUE(logged("Shake menu ignored because cooldown is active", platform::log::Priority::Info));
  service.reset();

  auto picker = awaitAlert("Select Channel");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->style, AlertStyle::ActionSheet);
  EXPECT_EQ(picker->message, "Choose a channel to switch to");
  EXPECT_EQ(titles(*picker), (std::vector<std::string>{"beta", "production", "Cancel"}));
  choose("beta");
  auto ready = awaitAlert("Update Ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(message(), "Update downloaded! Reload to apply version 2.0.0?");
  EXPECT_EQ(titles(*ready), (std::vector<std::string>{"Later", "Reload Now"}));
  const auto shown = onMain([&] { return presenter->alerts(); });
  const auto& progress = shown[shown.size() - 2];
  EXPECT_EQ(progress.request.title, "Switching to beta");
  EXPECT_EQ(progress.messages, (std::vector<std::string>{"Setting channel...", "Checking for updates...",
                                                         "Downloading update 2.0.0..."}));
  EXPECT_EQ(defaults->string(DefaultChannelState::defaultChannelDefaultsKey), "beta");
  EXPECT_EQ(readFile(*parts().channelState.stateFileURL()), "beta");
  EXPECT_EQ(core().getNextBundle().getVersion(), "2.0.0");
  choose("Reload Now");
  ASSERT_TRUE(eventually([&] { return core().getCurrentBundle().getVersion() == "2.0.0"; }));
  EXPECT_EQ(readFile(bundles() / core().getCurrentBundleId() / "index.html"), "<html>beta 2.0.0</html>");
}

// A channel bundle with nothing to show (its archive has no index page) is refused by its
// download and ends the switch in an error: "Reload Now" would have nothing to show.
TEST_F(DeveloperToolsTest, AChannelBundleWithoutAnIndexEndsInAnError) {
  const fs::path archive = service.root() / "bundles" / "3.0.0.zip";
  writeZip(archive, {zipFile("page.html", "<html>no index</html>")});
  writeFile(service.root() / "channels" / "broken" / "latest.json", R"({"version": "3.0.0"})");
  start();
  auto window = MenuAlerts::Window(presenter);
  ASSERT_TRUE(onMain([&] { return parts().channelSelector.showChannelSelector(window); }));
  ASSERT_TRUE(awaitAlert("Select Channel"));
  choose("broken");
  ASSERT_TRUE(awaitAlert("Error"));
  EXPECT_EQ(message(), "Failed to download update: The downloaded bundle has no index.html");
  EXPECT_TRUE(logged("Failed to download update: The downloaded bundle has no index.html", platform::log::Priority::Error));
  for (const auto& shown : onMain([&] { return presenter->alerts(); })) EXPECT_NE(shown.request.title, "Update Ready");
  EXPECT_NE(core().getNextBundle().getVersion(), "3.0.0");
  EXPECT_EQ(defaults->string(DefaultChannelState::defaultChannelDefaultsKey), "broken") << "the channel stays set";
}

TEST_F(DeveloperToolsTest, TheSelectorsListSearchAndFailures) {
  json channels = json::array();
  for (const char* name : {"alpha", "beta", "Gamma", "delta", "epsilon", "zeta-beta"})
    channels.push_back({{"id", channels.size() + 1}, {"name", name}, {"public", false}, {"allow_self_set", true}});
  channels.push_back({{"id", 99}, {"public", true}});  // no name: not offered
  writeFile(service.root() / "channels.json", channels.dump());
  configure({{"allowSetDefaultChannel", false}});
  start();
  auto& selector = parts().channelSelector;
  ChannelSelector::Channels listed;
  for (const auto& c : channels) listed.push_back(nlohmann::ordered_json::parse(c.dump()));
  auto window = MenuAlerts::Window(presenter);
  ASSERT_TRUE(onMain([&] { return selector.showChannelSelector(window); }));
  auto picker = awaitAlert("Select Channel");
  ASSERT_TRUE(picker);
  EXPECT_EQ(titles(*picker), (std::vector<std::string>{"alpha", "beta", "Gamma", "delta", "epsilon", "More channels...", "Cancel"}));
  choose("More channels...");
  auto search = awaitAlert("Search Channels");
  ASSERT_TRUE(search);
  EXPECT_EQ(search->textFieldPlaceholder, "Channel name...");
  // Several matches: a picker of those; an empty query: the whole picker again; none: an error.
  struct Case {
    std::string typed;
    std::string next;
    std::vector<std::string> actions;
  };
  const Case cases[] = {
      {"BETA", "Select Channel", {"beta", "zeta-beta", "Cancel"}},
      {"", "Select Channel", {"alpha", "beta", "Gamma", "delta", "epsilon", "More channels...", "Cancel"}},
      {"Zz", "Error", {"OK"}},
  };
  for (const auto& c : cases) {
    choose("Search", c.typed);
    auto next = awaitAlert(c.next);
    ASSERT_TRUE(next) << c.typed;
    EXPECT_EQ(titles(*next), c.actions) << c.typed;
    if (c.next == "Error") {
      EXPECT_EQ(message(), "No channels found matching 'zz'");
    }
    choose(c.next == "Error" ? "OK" : "Cancel");
    ASSERT_TRUE(eventually([&] { return nothingUp(); }));
    onMain([&] { selector.showChannelSearch(listed, window); });
    ASSERT_TRUE(awaitAlert("Search Channels"));
  }
  // One match switches at once, with the name as listed; the configuration refuses it.
  choose("Search", "gam");
  ASSERT_TRUE(awaitAlert("Error"));
  EXPECT_EQ(message(), "Failed to set channel: disabled_by_config");
  EXPECT_TRUE(logged("Failed to set channel: disabled_by_config", platform::log::Priority::Error));
  EXPECT_FALSE(defaults->string(DefaultChannelState::defaultChannelDefaultsKey));
  choose("OK");

  // "Cancel" on the loading alert: the list still arrives and nothing follows. The service holds
  // the list back until then, so the loading alert is still up to be cancelled.
  ASSERT_TRUE(eventually([&] { return nothingUp(); }));
  service.setSwitch({{"path", "/channel_self"}, {"mode", "stall"}});
  const int requests = service.requestCount("/channel_self");
  ASSERT_TRUE(onMain([&] { return selector.showChannelSelector(window); }));
  ASSERT_TRUE(awaitAlert("Loading Channels..."));
  ASSERT_TRUE(eventually([&] { return service.requestCount("/channel_self") == requests + 1; }));
  choose("Cancel");
  service.reset();
  EXPECT_TRUE(holdsFor([&] { return nothingUp(); }, std::chrono::milliseconds(500)));
  // A dialog already up: nothing opens.
  onMain([&] { presenter->presentAlert({AlertStyle::Alert, "Other", std::nullopt, {{"OK"}}, std::nullopt}, [](const auto&) {}); });
  EXPECT_FALSE(onMain([&] { return selector.showChannelSelector(window); }));
  EXPECT_TRUE(logged("UIAlertController is already presented", platform::log::Priority::Info));
}

TEST_F(DeveloperToolsTest, ThePreviewMenuSwitchesSearchesAndLeaves) {
  start();
  install("live000001", "1.0.0");
  ASSERT_TRUE(call("set", {{"id", "live000001"}}).success);
  startSessionWithPreviews(6);
  ASSERT_TRUE(shake());
  auto menu = awaitAlert("Preview App Menu");
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->style, AlertStyle::Alert);
  EXPECT_EQ(menu->message, "Reload, switch, or leave the current preview.");
  EXPECT_EQ(titles(*menu), (std::vector<std::string>{"Reload preview", "Switch preview", "Switch channel", "Leave test app",
                                                     "Close menu"}));
  choose("Switch preview");
  auto picker = awaitAlert("Select Preview");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->message, "Choose a local preview to open");
  // Most recently used first: the running one was recorded just now, under the session's (empty)
  // name, so its version names it.
  EXPECT_EQ(titles(*picker), (std::vector<std::string>{"9.0.1 (current)", "Preview 6", "Preview 5", "Preview 4", "Preview 3",
                                                       "More previews...", "Cancel"}));
  choose("More previews...");
  ASSERT_TRUE(awaitAlert("Search Previews"));
  choose("Search", "PREVIEW");
  auto results = awaitAlert("Select Preview");
  ASSERT_TRUE(results);
  EXPECT_EQ(titles(*results).size(), 6u) << "five matches and Cancel, no \"More previews...\"";
  choose("Cancel");

  // One match with an id switches at once; " (current)" marks the running one.
  auto& menuTool = parts().developerMenu;
  const auto entries = parts().previewRegistry.listPreviewEntries();
  EXPECT_EQ(DeveloperMenu::previewEntryLabel(entries.front()), "9.0.1 (current)");
  auto window = MenuAlerts::Window(presenter);
  onMain([&] { menuTool.applyPreviewSearch("preview 4", entries, window); });
  ASSERT_TRUE(eventually([&] { return core().getCurrentBundleId() == "prev000004"; }));
  onMain([&] { menuTool.applyPreviewSearch("nothing", entries, window); });
  ASSERT_TRUE(awaitAlert("Error"));
  EXPECT_EQ(message(), "No previews found matching 'nothing'");
  choose("OK");
  EXPECT_EQ(DeveloperMenu::previewEntryLabel(json{{"bundle", {{"version", ""}}}, {"id", 7}}), "Preview");

  // Within the cooldown nothing opens; a dialog on top does not start it.
  MenuGestures::resetCooldownForTesting();
  onMain([&] { presenter->presentAlert({AlertStyle::Alert, "Other", std::nullopt, {{"OK"}}, std::nullopt}, [](const auto&) {}); });
  EXPECT_FALSE(onMain([&] { return parts().menuGestures.triggerShakeMenu("Shake", window); }));
  choose("OK");
  ASSERT_TRUE(onMain([&] { return parts().menuGestures.triggerShakeMenu("Shake", window); }));
  ASSERT_TRUE(awaitAlert("Preview App Menu"));
  choose("Leave test app");
  ASSERT_TRUE(eventually([&] { return core().getCurrentBundleId() == "live000001" && !context().fields().previewSessionEnabled; }));
  EXPECT_EQ(core().appId(), "org.live");
}

// A menu whose presentation finds another dialog come up meanwhile (queued behind the gesture, as
// it is) is answered, not dropped: logged, and the cooldown is given back, so the next gesture opens
// it. The other dialog goes up in the same turn of the main queue as the gesture, so the order is
// fixed.
TEST_F(DeveloperToolsTest, AMenuThatADialogKeepsFromShowingDoesNotHoldTheNextGestureBack) {
  struct Case {
    const char* name;
    bool session;
    const char* opens;  // the title of what the next gesture shows
  };
  const Case cases[] = {
      {"the channel selector", false, "Select Channel"},
      {"the preview menu", true, "Preview App Menu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + c.name;
    start();
    if (c.session) startSessionWithPreviews(1);
    MenuGestures::resetCooldownForTesting();
    capture.clear();
    auto window = MenuAlerts::Window(presenter);
    const int listed = service.requestCount("/channel_self");
    ASSERT_TRUE(onMain([&] {
      const bool opened = parts().menuGestures.triggerShakeMenu("Shake", window);
      presenter->presentShareSheet({{{platform::ui::ShareItem::Kind::Text, "x"}}, std::nullopt}, [](auto&) {});
      return opened;
    }));
    mainLoop.drain();
    EXPECT_TRUE(logged("UIAlertController is already presented", platform::log::Priority::Info));
    EXPECT_TRUE(nothingUp());
    onMain([&] { presenter->finish(platform::ui::ShareOutcome::cancelled()); });
    EXPECT_EQ(service.requestCount("/channel_self"), listed) << "nothing was fetched for a selector nobody saw";

    EXPECT_TRUE(onMain([&] { return parts().menuGestures.triggerShakeMenu("Shake", window); }));
    EXPECT_FALSE(logged("Shake menu ignored because cooldown is active", platform::log::Priority::Info));
    ASSERT_TRUE(awaitAlert(c.opens));
    choose(c.session ? "Close menu" : "Cancel");
    stop();
    presenter = std::make_shared<platform::ui::ScriptedPresenter>();
  }
}

TEST_F(DeveloperToolsTest, AThreeFingerPinchOpensAMenuOncePerGesture) {
  configure({{"shakeMenuGesture", "threeFingerPinch"}});
  start();
  std::shared_ptr<Recognizer> recognizer;
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(recognizer = onMain([&] { return presenter->pinchRecognizer(); })); }));
  EXPECT_TRUE(logged("Three finger pinch menu gesture initialized", platform::log::Priority::Info));
  // A shake does nothing while the pinch is the gesture.
  shake();
  EXPECT_TRUE(holdsFor([&] { return nothingUp(); }, std::chrono::milliseconds(500)));

  onMain([&] { pinch(*recognizer, 100, {105, 111}); });
  EXPECT_TRUE(nothingUp()) << "11 % is not a pinch";
  EXPECT_TRUE(logged("Three finger pinch tracking started", platform::log::Priority::Info));
  // The service holds the list back, so the loading alert stays up until it is cancelled.
  service.setSwitch({{"path", "/channel_self"}, {"mode", "stall"}});
  onMain([&] { pinch(*recognizer, 100, {112, 130, 150}); });
  ASSERT_TRUE(awaitAlert("Loading Channels..."));
  int detected = 0;
  for (const auto& r : capture.records())
    if (r.message.find("Three finger pinch detected") != std::string::npos) ++detected;
  EXPECT_EQ(detected, 1) << "further spreading in the same gesture opens nothing more";
  choose("Cancel");
  service.reset();

  // Both switches off: the recogniser goes; one on again: a new one.
  ASSERT_TRUE(call("setShakeChannelSelector", {{"enabled", false}}).success);
  ASSERT_TRUE(eventually([&] { return !onMain([&] { return presenter->pinchRecognizer(); }); }));
  EXPECT_TRUE(logged("Three finger pinch menu gesture stopped", platform::log::Priority::Info));
  ASSERT_TRUE(call("setShakeMenu", {{"enabled", true}}).success);
  ASSERT_TRUE(eventually([&] { return static_cast<bool>(onMain([&] { return presenter->pinchRecognizer(); })); }));
  // The menu alone, without a session, opens nothing.
  MenuGestures::resetCooldownForTesting();
  auto fresh = onMain([&] { return presenter->pinchRecognizer(); });
  onMain([&] { pinch(*fresh, 100, {120}); });
  EXPECT_TRUE(logged("Three finger pinch preview menu ignored because no preview session is active", platform::log::Priority::Info));
}

}  // namespace
}  // namespace updater::plugin::test
