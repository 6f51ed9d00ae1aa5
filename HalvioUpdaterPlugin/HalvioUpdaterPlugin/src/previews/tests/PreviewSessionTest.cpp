// Preview sessions from the page and the menu: starting saves the live state and leaving puts all
// of it back; switching between stored previews; the refusals; the start-up tidying; deep links at
// launch and while running; the one-time alert; the menu's reload from a payload. Real store
// folders, defaults files and a payload server on 127.0.0.1.
#include "updater/plugin/testing/PayloadServer.h"
#include "updater/plugin/testing/PluginTestSupport.h"

#include <runtime/SceneDelegateProxy.h>

#include <platform/NotificationCenter.h>

namespace updater::plugin::test {
namespace {

using platform::ui::ScriptedPresenter;

const char* const kLive = "live000001";
const char* const kNext = "next000001";
const char* const kPreview = "prev000001";

class PreviewSessionTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    configure({{"allowPreview", true}, {"appId", "org.live"}, {"allowShakeChannelSelector", true}});
    listenFromLoad = {"set"};
  }
  void TearDown() override {
    runtime::ApplicationDelegateProxy::shared().setLastURL(std::nullopt);
    PluginTest::TearDown();
  }

  void install(const std::string& id, const std::string& version, BundleStatus status = BundleStatus::PENDING) {
    afterLaunchCleanup();
    writeFile(bundles() / id / "index.html", "<html>" + id + "</html>");
    core().saveBundleInfo(id, BundleInfo(id, version, status, std::chrono::system_clock::now(), ""));
  }
  json stored(const std::string& key) { return defaults->object(key).value_or(json()); }
  std::string stateFile() {
    auto url = parts().channelState.stateFileURL();
    return url && fs::exists(*url) ? readFile(*url) : "<none>";
  }

  // The live application: its own bundle current, another staged as next, the channel "beta".
  void startLive() {
    start();
    install(kLive, "1.0.0", BundleStatus::SUCCESS);
    install(kNext, "1.1.0");
    install(kPreview, "9.0.0");
    ASSERT_TRUE(call("set", {{"id", kLive}}).success);
    ASSERT_TRUE(core().setNextBundle(kNext));
    defaults->set(DefaultChannelState::defaultChannelDefaultsKey, "beta");
    core().setDefaultChannel("beta");
    ASSERT_TRUE(parts().channelState.persistDefaultChannelState());
  }

  // What leaving must give back, as stored and as the engine holds it.
  json liveState() {
    const auto f = context().fields();
    return {{"serverBasePath", stored(BundleStore::HLV_SERVER_PATH)},
            {"nextVersion", stored(BundleStore::NEXT_VERSION)},
            {"defaultChannel", stored(DefaultChannelState::defaultChannelDefaultsKey)},
            {"stateFile", stateFile()},
            {"appId", core().appId()},
            {"coreChannel", core().defaultChannel()},
            {"shakeMenu", f.shakeMenuEnabled},
            {"selector", f.shakeChannelSelectorEnabled},
            {"session", f.previewSessionEnabled}};
  }

  // Every session key that must be gone once a session has ended.
  std::vector<std::string> leftoverSessionKeys() {
    std::vector<std::string> left;
    for (const char* key :
         {PreviewSessions::previewSessionDefaultsKey, PreviewSessions::previewSessionAlertPendingDefaultsKey,
          PreviewSessions::previewPreviousShakeMenuDefaultsKey, PreviewSessions::previewPreviousShakeChannelSelectorDefaultsKey,
          PreviewSessions::previewPreviousNextBundleDefaultsKey, PreviewSessions::previewPreviousAppIdDefaultsKey,
          PreviewSessions::previewAppIdDefaultsKey, PreviewSessions::previewPayloadUrlDefaultsKey,
          PreviewSessions::previewNameDefaultsKey, PreviewSessions::previewSourceDefaultsKey,
          BundleStore::PREVIEW_FALLBACK_VERSION, DefaultChannelState::previewPreviousDefaultChannelKey,
          DefaultChannelState::previewPreviousDefaultChannelWasSetKey})
      if (defaults->object(key)) left.push_back(key);
    return left;
  }

  bool alertUp(const std::string& title) {
    return eventually([&] {
      return onMain([&] { return presenter->isAlertUp() && presenter->currentAlert().request.title == title; });
    }, std::chrono::seconds(5));
  }

  // A session on the preview bundle, started and switched to as the page does it.
  void startSessionOnPreview() {
    auto started = call("startPreviewSession", {{"appId", "org.preview"},
                                                {"payloadUrl", " https://preview.test/p.json "},
                                                {"name", " Tester build "},
                                                {"source", "qr"}});
    ASSERT_TRUE(started.success) << started.errorMessage;
    ASSERT_TRUE(call("set", {{"id", kPreview}}).success);
  }
};

TEST_F(PreviewSessionTest, StartingSavesTheLiveStateAndLeavingPutsAllOfItBack) {
  startLive();
  const json before = liveState();
  startSessionOnPreview();

  EXPECT_EQ(stored(PreviewSessions::previewSessionDefaultsKey), true);
  EXPECT_EQ(stored(BundleStore::PREVIEW_FALLBACK_VERSION), kLive);
  EXPECT_EQ(stored(PreviewSessions::previewPreviousNextBundleDefaultsKey), kNext);
  EXPECT_EQ(stored(PreviewSessions::previewPreviousAppIdDefaultsKey), "org.live");
  EXPECT_EQ(stored(PreviewSessions::previewPayloadUrlDefaultsKey), "https://preview.test/p.json");
  EXPECT_EQ(core().appId(), "org.preview");
  EXPECT_TRUE(core().previewSession()) << "statistics stay off during the session";
  EXPECT_TRUE(context().fields().shakeMenuEnabled) << "the menu is forced on";
  EXPECT_EQ(core().getCurrentBundleId(), kPreview);

  // The preview the page applied is recorded with what the tester passed.
  auto listed = call("listPreviews");
  ASSERT_TRUE(listed.success);
  EXPECT_EQ(listed.data["current"]["id"], kPreview);
  EXPECT_EQ(listed.data["current"]["name"], "Tester build");
  EXPECT_EQ(listed.data["current"]["source"], "qr");
  EXPECT_EQ(listed.data["current"]["appId"], "org.preview");
  EXPECT_EQ(listed.data["liveBundle"]["id"], kLive);

  // Shown once, 600 ms after the switch.
  ASSERT_TRUE(alertUp("Preview started"));
  EXPECT_EQ(onMain([&] { return presenter->currentAlert().messages; }), std::vector<std::string>{"Shake to open menu."});
  onMain([&] { presenter->choose("Got it"); });
  EXPECT_EQ(stored(PreviewSessions::previewSessionAlertPendingDefaultsKey), false);

  // A second start keeps the live bundle to return to.
  ASSERT_TRUE(call("startPreviewSession", {{"appId", "org.other"}}).success);
  EXPECT_EQ(stored(BundleStore::PREVIEW_FALLBACK_VERSION), kLive);
  EXPECT_EQ(stored(PreviewSessions::previewPreviousAppIdDefaultsKey), "org.live");

  auto left = call("resetPreview");
  ASSERT_TRUE(left.success) << left.errorMessage;
  EXPECT_EQ(liveState(), before);
  EXPECT_EQ(leftoverSessionKeys(), std::vector<std::string>{});
  EXPECT_EQ(lastHeard("set")["bundle"]["id"], kLive);
  EXPECT_TRUE(stored(PreviewSessions::previewSessionsDefaultsKey).contains(kPreview)) << "the registry outlives the session";
  // The flag stays while the live bundle loads and falls at its ready report, with the loader.
  EXPECT_TRUE(core().previewSession());
  EXPECT_TRUE(onMain([&] { return presenter->isLoaderOverlayShown(); }));
  ASSERT_TRUE(call("notifyAppReady").success);
  EXPECT_FALSE(core().previewSession());
  EXPECT_TRUE(eventually([&] { return !onMain([&] { return presenter->isLoaderOverlayShown(); }); }));
  EXPECT_TRUE(call("resetPreview").success) << "nothing to leave";
}

// Leaving, from the page or the menu, tells the live service of the return to its bundle, under
// the live app id, although statistics stay off while the live bundle loads.
TEST_F(PreviewSessionTest, LeavingSendsTheResetToTheLiveService) {
  struct Case {
    const char* name;
    std::function<void()> leave;
  };
  const Case cases[] = {
      {"resetPreview", [&] { ASSERT_TRUE(call("resetPreview").success); }},
      {"the menu's \"Leave test app\"", [&] {
         // As the menu's answer calls it: on the main thread.
         onMain([&] { parts().developerMenu.leavePreviewFromMenu(MenuAlerts::Window(presenter)); });
         ASSERT_TRUE(eventuallyLogged("Preview session ended", platform::log::Priority::Info));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + c.name;
    startLive();
    startSessionOnPreview();
    ASSERT_TRUE(statsDelivered());
    service.reset();
    c.leave();
    EXPECT_TRUE(core().previewSession()) << "statistics stay off until the live bundle is ready";
    ASSERT_TRUE(eventuallySent("reset"));
    json resets = json::array();
    for (const auto& e : service.events())
      if (e.value("action", "") == "reset") resets.push_back(e);
    ASSERT_EQ(resets.size(), 1u) << resets.dump();
    EXPECT_EQ(resets[0]["version_name"], "1.0.0");
    EXPECT_EQ(resets[0]["old_version_name"], "9.0.0");
    EXPECT_EQ(resets[0]["app_id"], "org.live");
    stop();
    service.reset();
  }
}

TEST_F(PreviewSessionTest, RefusalsChangeNothing) {
  configure({{"allowPreview", false}});
  startLive();
  const std::string tail = " not allowed. Set allowPreview to true in your config to enable it.";
  EXPECT_EQ(call("startPreviewSession").errorMessage, "startPreviewSession" + tail);
  EXPECT_EQ(call("setPreview", {{"id", kPreview}}).errorMessage, "setPreview" + tail);
  EXPECT_EQ(call("checkPreviewUpdate", {{"id", kPreview}}).errorMessage, "Preview updates" + tail);
  EXPECT_TRUE(call("resetPreview").success);
  EXPECT_EQ(leftoverSessionKeys(), std::vector<std::string>{});

  configure({{"allowPreview", true}});
  restart();
  struct Case {
    json options;
    std::string error;
  };
  const Case cases[] = {
      {{{"payloadUrl", "ftp://preview.test/p.json"}}, "Invalid preview payloadUrl"},
      {{{"payloadUrl", "file:///etc/passwd"}}, "Invalid preview payloadUrl"},
      {{{"payloadUrl", "javascript:alert(1)"}}, "Invalid preview payloadUrl"},
      {{{"payloadUrl", "https://user:secret@preview.test/p.json"}},
       "Invalid preview payloadUrl: it carries a user name or password"},
      {{{"payloadUrl", "https://" + std::string(70 * 1024, 'p') + ".test/p.json"}},
       "Invalid preview payloadUrl: its host name is longer than 253 characters"},
  };
  for (const auto& c : cases) {
    const std::string shown = c.options.dump().substr(0, 80);
    EXPECT_EQ(call("startPreviewSession", c.options).errorMessage, c.error) << shown;
    EXPECT_EQ(leftoverSessionKeys(), std::vector<std::string>{}) << "nothing saved for " << shown;
  }
  EXPECT_EQ(call("setPreview").errorMessage, "setPreview called without id");
  EXPECT_EQ(call("setPreview", {{"id", "zzzz999999"}}).errorMessage, "Preview zzzz999999 is not available locally");

  // "undefined" is no app id, and a blank payload address is none.
  defaults->set(PreviewSessions::previewPayloadUrlDefaultsKey, "https://old.test/p.json");
  ASSERT_TRUE(call("startPreviewSession", {{"appId", "undefined"}, {"payloadUrl", "   "}}).success);
  EXPECT_EQ(core().appId(), "org.live");
  EXPECT_FALSE(defaults->object(PreviewSessions::previewAppIdDefaultsKey));
  EXPECT_FALSE(defaults->object(PreviewSessions::previewPayloadUrlDefaultsKey));
}

TEST_F(PreviewSessionTest, SwitchingBetweenStoredPreviews) {
  startLive();
  install("prev000002", "9.1.0");
  install("prev000003", "9.2.0", BundleStatus::ERROR);
  defaults->set(PreviewRegistry::previewSessionsDefaultsKey,
                json{{"prev000002", {{"name", "second"}, {"payloadUrl", "https://p.test/2.json"}}},
                     {"prev000003", {{"name", "broken"}}}});
  startSessionOnPreview();
  EXPECT_EQ(call("setPreview", {{"id", "prev000003"}}).errorMessage, "Preview prev000003 is not available locally");

  auto switched = call("setPreview", {{"id", "prev000002"}});
  ASSERT_TRUE(switched.success) << switched.errorMessage;
  EXPECT_EQ(core().getCurrentBundleId(), "prev000002");
  EXPECT_EQ(lastHeard("set")["bundle"]["id"], "prev000002");
  // The entry carries no app id: the pre-preview one is back; its address becomes the current one.
  EXPECT_EQ(core().appId(), "org.live");
  EXPECT_EQ(stored(PreviewSessions::previewPayloadUrlDefaultsKey), "https://p.test/2.json");
  EXPECT_EQ(stored(BundleStore::PREVIEW_FALLBACK_VERSION), kLive);

  // The menu's twin, on the caller's thread.
  EXPECT_TRUE(parts().previews.setPreviewFromMenu(kPreview));
  EXPECT_EQ(core().getCurrentBundleId(), kPreview);
  EXPECT_FALSE(parts().previews.setPreviewFromMenu("prev000003"));
  EXPECT_FALSE(parts().previews.setPreviewFromMenu(""));
  EXPECT_EQ(core().getCurrentBundleId(), kPreview);
}

// A switch into a preview whose reload fails leaves everything as it was before it: the live
// application with no session (so automatic updates and the watchdog run), or the running preview.
TEST_F(PreviewSessionTest, ASwitchWhoseReloadFailsLeavesTheSessionAsItWas) {
  // Everything a switch may touch, as stored and as the engine holds it.
  auto everything = [&] {
    json state = liveState();
    state["current"] = core().getCurrentBundleId();
    state["corePreview"] = core().previewSession();
    state["inForce"] = context().previewInForce();
    state["snapshotHeld"] = parts().channelState.hasDefaultChannelPreviewSnapshot();
    for (const char* key :
         {PreviewSessions::previewSessionDefaultsKey, PreviewSessions::previewSessionAlertPendingDefaultsKey,
          PreviewSessions::previewPreviousShakeMenuDefaultsKey, PreviewSessions::previewPreviousShakeChannelSelectorDefaultsKey,
          PreviewSessions::previewPreviousNextBundleDefaultsKey, PreviewSessions::previewPreviousAppIdDefaultsKey,
          PreviewSessions::previewAppIdDefaultsKey, PreviewSessions::previewPayloadUrlDefaultsKey,
          PreviewSessions::previewNameDefaultsKey, PreviewSessions::previewSourceDefaultsKey,
          BundleStore::PREVIEW_FALLBACK_VERSION, DefaultChannelState::previewPreviousDefaultChannelKey,
          DefaultChannelState::previewPreviousDefaultChannelWasSetKey, PreviewSessions::previewSessionsDefaultsKey})
      state[key] = stored(key);
    return state;
  };
  PayloadServer payloads;
  struct Case {
    const char* name;
    bool inSession;
    std::function<bool()> switchToSecond;
  };
  const Case cases[] = {
      {"setPreview from the live application", false,
       [&] {
         auto answer = call("setPreview", {{"id", "prev000002"}});
         EXPECT_EQ(answer.errorMessage, "Reload failed after setting preview prev000002");
         return answer.success;
       }},
      {"the menu's switch inside a session", true, [&] { return parts().previews.setPreviewFromMenu("prev000002"); }},
      {"the running preview's update inside a session", true,
       [&] {
         auto answer = call("updatePreview", {{"id", kPreview}});
         EXPECT_EQ(answer.errorMessage, "Could not update preview: Reload failed after updating preview");
         return answer.success;
       }},
  };
  const std::string archive = publishArchive("p2.zip", "<html>p2</html>");
  payloads.answer("/p.json", {200, json{{"version", "9.6.0"}, {"url", archive},
                                        {"checksum", sha256OfFile(service.root() / "bundles" / "p2.zip")}}.dump()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + c.name;
    startLive();
    install("prev000002", "9.1.0");
    defaults->set(PreviewRegistry::previewSessionsDefaultsKey,
                  json{{"prev000002", {{"name", "second"}, {"appId", "org.second"}, {"payloadUrl", "https://p.test/2.json"}}}});
    if (c.inSession) {
      startSessionOnPreview();
      // The one-time alert is out of the way first: without a window it would wait again.
      ASSERT_TRUE(alertUp("Preview started"));
      onMain([&] { presenter->choose("Got it"); });
      json registry = stored(PreviewRegistry::previewSessionsDefaultsKey);
      registry[kPreview]["payloadUrl"] = payloads.url("/p.json");
      defaults->set(PreviewRegistry::previewSessionsDefaultsKey, registry);
    }
    const json before = everything();
    EXPECT_EQ(before["inForce"], c.inSession);
    host->bridge()->setViewController(nullptr);  // the reload has no page to load
    EXPECT_FALSE(c.switchToSecond());
    host->bridge()->setViewController(host->viewController());
    EXPECT_EQ(everything(), before);
    stop();
  }
}

TEST_F(PreviewSessionTest, StartUpTidiesSessionsThatMayNoLongerRun) {
  struct Case {
    const char* name;
    bool registryKept;  // true: previews turned off; false: a new native build
    std::string next;
  };
  const Case cases[] = {
      {"allowPreview turned off", true, kNext},
      {"a new native build", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + (c.registryKept ? "config" : "build");
    infoJson = R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleVersion": "7",
                   "CFBundleShortVersionString": "1.2.3"})";
    configure({{"allowPreview", true}});
    startLive();
    startSessionOnPreview();
    ASSERT_TRUE(alertUp("Preview started"));
    onMain([&] { presenter->choose("Got it"); });
    // The alert is due again at the next launch if the session goes on; it must not.
    defaults->set(PreviewSessions::previewSessionAlertPendingDefaultsKey, true);
    defaults->synchronize();
    const std::size_t alertsBefore = onMain([&] { return presenter->alerts().size(); });
    if (c.registryKept) {
      configure({{"allowPreview", false}});
    } else {
      infoJson = R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleVersion": "8",
                     "CFBundleShortVersionString": "1.2.3"})";
    }
    restart();
    if (c.registryKept) {
      EXPECT_EQ(core().getCurrentBundleId(), kLive) << "the live bundle comes back before the first load";
    }
    EXPECT_FALSE(context().fields().previewSessionEnabled);
    EXPECT_FALSE(core().previewSession());
    EXPECT_EQ(core().appId(), "org.live");
    if (c.registryKept) {
      EXPECT_EQ(stored(DefaultChannelState::defaultChannelDefaultsKey), "beta");
    }
    EXPECT_FALSE(context().fields().shakeMenuEnabled) << "from the configuration";
    EXPECT_EQ(leftoverSessionKeys(), std::vector<std::string>{});
    EXPECT_EQ(stored(BundleStore::NEXT_VERSION), c.next.empty() ? json() : json(c.next));
    EXPECT_EQ(stored(PreviewSessions::previewSessionsDefaultsKey).is_object(), c.registryKept);
    std::this_thread::sleep_for(std::chrono::milliseconds(900));
    EXPECT_EQ(onMain([&] { return presenter->alerts().size(); }), alertsBefore) << "no \"Preview started\"";
    stop();
    presenter = std::make_shared<ScriptedPresenter>();
  }
}

TEST(PreviewDeepLinkGrammarTest, OnlyThePreviewPathsAreLinks) {
  struct Case {
    const char* url;
    bool link;
  };
  const Case cases[] = {
      {"drovik://preview/channel", true},
      {"drovik://preview/bundle?id=abc&x=%2F", true},
      {"drovik://preview//bundle/", true},
      {"https://example.test/preview/channel", true},
      {"https://example.test/preview/bundle#top", true},
      {"drovik://other/preview/bundle", false},
      {"drovik://preview/channel/x", false},
      {"https://example.test/Preview/channel", false},
      {"drovik://Preview/channel", false},
      {"drovik:preview/channel", true},
      {"drovik://preview/%63hannel", true},
      {"https://example.test/preview//bundle", false},
      {"not a url", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PreviewDeepLinks::isPreviewDeepLink(c.url), c.link) << c.url;
  EXPECT_EQ(PreviewDeepLinks::previewDeepLinkPath("drovik://preview//bundle/"), "/preview/bundle");
  EXPECT_EQ(PreviewDeepLinks::isPreviewDeepLink("https://e.test/" + std::string(100000, 'a')), false);
}

TEST_F(PreviewSessionTest, AnIncomingPreviewLinkLeavesTheSessionOnceBeforeItIsRouted) {
  startLive();
  const json before = liveState();
  startSessionOnPreview();
  auto& center = platform::NotificationCenter::defaultCenter();
  // The second link arrives while the first one's leave is under way.
  center.post(platform::notifications::kHalvioOpenURL, {{"url", "drovik://preview/bundle?id=x"}, {"options", json::object()}});
  center.post(platform::notifications::kHalvioOpenUniversalLink, {{"url", "https://example.test/preview/channel"}});
  ASSERT_TRUE(eventuallyLogged("Preview session ended", platform::log::Priority::Info));
  EXPECT_EQ(lastHeard("set")["bundle"]["id"], kPreview) << "the link's leave sends no \"set\"";
  EXPECT_EQ(liveState(), before);
  EXPECT_EQ(leftoverSessionKeys(), std::vector<std::string>{});
  int received = 0;
  for (const auto& r : capture.records())
    if (r.message.find("Preview deeplink received while preview session is active") != std::string::npos) ++received;
  EXPECT_EQ(received, 1);
  EXPECT_TRUE(core().previewSession()) << "kept until the live bundle is ready";
  ASSERT_TRUE(call("notifyAppReady").success);
  EXPECT_FALSE(core().previewSession());
  EXPECT_FALSE(context().fields().isLeavingPreviewForIncomingLink);
  // Without a session a link does nothing native.
  center.post(platform::notifications::kHalvioOpenURL, {{"url", "drovik://preview/bundle"}});
  center.post(platform::notifications::kHalvioOpenURL, {{"url", 42}});
  center.post(platform::notifications::kHalvioOpenURL, nullptr);
  EXPECT_EQ(core().getCurrentBundleId(), kLive);
}

TEST_F(PreviewSessionTest, APreviewLinkAtLaunchShowsTheLiveBundleFirst) {
  startLive();
  startSessionOnPreview();
  runtime::ApplicationDelegateProxy::shared().setLastURL("drovik://preview/channel?name=beta");
  restart();
  EXPECT_EQ(core().getCurrentBundleId(), kLive);
  EXPECT_TRUE(logged("restoring fallback before initial load", platform::log::Priority::Info));
  EXPECT_FALSE(context().fields().previewSessionEnabled);
  EXPECT_FALSE(core().previewSession());
  EXPECT_EQ(core().appId(), "org.live");
  EXPECT_EQ(leftoverSessionKeys(), std::vector<std::string>{});
}

TEST_F(PreviewSessionTest, TheAlertWaitsWhileAnotherDialogIsUp) {
  startLive();
  onMain([&] { presenter->presentAlert({platform::ui::AlertStyle::Alert, "Someone else's", std::nullopt, {{"OK"}}, std::nullopt}, [](const platform::ui::AlertOutcome&) {}); });
  startSessionOnPreview();
  EXPECT_TRUE(eventually([&] { return stored(PreviewSessions::previewSessionAlertPendingDefaultsKey) == true &&
                                      context().fields().previewSessionAlertPending; }));
  onMain([&] { presenter->choose("OK"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ASSERT_TRUE(context().fields().previewSessionAlertPending) << "still pending after its delay";
  ASSERT_TRUE(call("reload").success);
  EXPECT_TRUE(alertUp("Preview started"));
}

TEST_F(PreviewSessionTest, ReloadFromTheMenuFollowsThePayload) {
  PayloadServer payloads;
  startLive();
  const std::string archive = publishArchive("p2.zip", "<html>p2</html>");
  const std::string checksum = sha256OfFile(service.root() / "bundles" / "p2.zip");
  startSessionOnPreview();

  // An address the menu may not fetch: a plain reload.
  defaults->set(PreviewSessions::previewPayloadUrlDefaultsKey, "ftp://preview.test/p.json");
  EXPECT_TRUE(parts().previews.reloadPreviewSession());
  EXPECT_EQ(core().getCurrentBundleId(), kPreview);

  defaults->set(PreviewSessions::previewPayloadUrlDefaultsKey, payloads.url("/p.json"));
  struct Case {
    json payload;
    bool ok;
    std::string log;
  };
  const Case cases[] = {
      {{{"version", "9.0.0"}, {"url", archive}}, true, "Preview payload unchanged, reloading current bundle"},
      {{{"url", archive}}, false, "Could not refresh preview session: Preview payload is missing a version"},
      {{{"version", "9.5.0"}}, false, "Could not refresh preview session: Preview payload is missing download information"},
      {{{"version", "9.5.0"}, {"url", archive}}, false, "Could not refresh preview session: Checksum failed"},
      {{{"version", "9.5.0"}, {"url", "file:///etc/passwd"}, {"checksum", checksum}}, false,
       "Could not refresh preview session: Invalid download URL"},
  };
  const std::size_t bundlesBefore = core().listBundles().size();
  for (const auto& c : cases) {
    payloads.answer("/p.json", {200, c.payload.dump()});
    EXPECT_EQ(parts().previews.reloadPreviewSession(), c.ok) << c.payload.dump();
    EXPECT_TRUE(logged(c.log, c.ok ? platform::log::Priority::Info : platform::log::Priority::Error)) << c.log;
    EXPECT_EQ(core().getCurrentBundleId(), kPreview);
  }
  EXPECT_EQ(core().listBundles().size(), bundlesBefore) << "nothing unverified was kept";

  // A newer version with an empty manifest uses its archive.
  payloads.answer("/p.json", {200, json{{"version", "9.5.0"}, {"url", archive}, {"checksum", checksum},
                                        {"manifest", json::array()}}.dump()});
  ASSERT_TRUE(parts().previews.reloadPreviewSession());
  const BundleInfo current = core().getCurrentBundle();
  EXPECT_EQ(current.getVersion(), "9.5.0");
  EXPECT_EQ(readFile(bundles() / current.getId() / "index.html"), "<html>p2</html>");
  EXPECT_EQ(lastHeard("set")["bundle"]["id"], current.getId());
  EXPECT_TRUE(stored(PreviewSessions::previewSessionsDefaultsKey).contains(current.getId()));
}

TEST_F(PreviewSessionTest, PreviewsAreCheckedAndUpdatedFromTheirPayload) {
  PayloadServer payloads;
  startLive();
  const std::string archive = publishArchive("p2.zip", "<html>p2</html>");
  const std::string checksum = sha256OfFile(service.root() / "bundles" / "p2.zip");
  install("prev000002", "");
  defaults->set(PreviewRegistry::previewSessionsDefaultsKey,
                json{{kPreview, {{"name", "tester"}, {"appId", "org.p"}, {"source", "qr"}, {"createdAt", "2026-01-01T00:00:00.000Z"},
                                 {"payloadUrl", payloads.url("/p.json")}}},
                     {"prev000002", {{"name", "empty version"}, {"payloadUrl", payloads.url("/builtin.json")}}},
                     {"prev000003", {{"payloadUrl", "file:///etc/passwd"}}}});
  install("prev000003", "1.0.0");
  payloads.answer("/builtin.json", {200, R"({"version": "builtin"})"});
  EXPECT_EQ(call("checkPreviewUpdate", {{"id", "prev000002"}}).data["upToDate"], true) << "an empty version is builtin";
  EXPECT_EQ(call("updatePreview", {{"id", "prev000003"}}).errorMessage, "Preview prev000003 has no payloadUrl to update from");
  EXPECT_EQ(call("updatePreview").errorMessage, "Preview update called without id");

  const std::size_t bundlesBefore = core().listBundles().size();
  struct Case {
    const char* method;
    json payload;
    std::string error;  // empty: resolves
    bool upToDate;
  };
  const Case cases[] = {
      {"checkPreviewUpdate", {{"version", "9.5.0"}, {"url", archive}, {"checksum", checksum}}, "", false},
      {"updatePreview", {{"version", "9.0.0"}, {"url", archive}}, "", true},
      {"updatePreview", {{"url", archive}}, "Preview payload is missing a version", false},
      {"updatePreview", {{"version", "9.5.0"}}, "Preview payload is missing download information", false},
      {"updatePreview", {{"version", "9.5.0"}, {"manifest", json::array()}}, "Preview payload is missing download information", false},
      {"updatePreview", {{"version", "9.5.0"}, {"url", archive}}, "Checksum failed", false},
      {"updatePreview", {{"version", "9.5.0"}, {"url", "ftp://127.0.0.1/p2.zip"}, {"checksum", checksum}}, "Invalid download URL", false},
      {"updatePreview", {{"version", "9.5.0"}, {"url", archive}, {"checksum", std::string(64, 'a')}}, "Checksum failed", false},
  };
  for (const auto& c : cases) {
    payloads.answer("/p.json", {200, c.payload.dump()});
    auto answer = call(c.method, {{"id", kPreview}});
    if (c.error.empty()) {
      ASSERT_TRUE(answer.success) << c.payload.dump() << answer.errorMessage;
      EXPECT_EQ(answer.data["upToDate"], c.upToDate) << c.payload.dump();
      EXPECT_EQ(answer.data["updated"], false);
      EXPECT_EQ(answer.data["latestVersion"], c.payload["version"]);
    } else {
      EXPECT_EQ(answer.errorMessage, "Could not update preview: " + c.error) << c.payload.dump();
    }
  }
  EXPECT_EQ(core().listBundles().size(), bundlesBefore) << "nothing unverified was kept";

  // Not running: the record moves to the new bundle, the old one stays.
  payloads.answer("/p.json", {200, json{{"version", "9.5.0"}, {"url", archive}, {"checksum", checksum}}.dump()});
  auto updated = call("updatePreview", {{"id", kPreview}});
  ASSERT_TRUE(updated.success) << updated.errorMessage;
  const std::string fresh = updated.data["bundle"]["id"];
  EXPECT_EQ(updated.data["updated"], true);
  EXPECT_EQ(updated.data["preview"]["id"], fresh);
  const json registry = stored(PreviewSessions::previewSessionsDefaultsKey);
  EXPECT_FALSE(registry.contains(kPreview));
  EXPECT_EQ(registry[fresh]["createdAt"], "2026-01-01T00:00:00.000Z");
  for (const char* key : {"name", "appId", "source"}) EXPECT_EQ(updated.data["preview"][key], registry[fresh][key]) << key;
  EXPECT_EQ(registry[fresh]["payloadUrl"], payloads.url("/p.json"));
  EXPECT_TRUE(fs::exists(bundles() / kPreview));
  EXPECT_EQ(core().getCurrentBundleId(), kLive);

  // Running: it is switched to and reloaded, with one "set".
  startSessionOnPreview();
  const std::size_t sets = heardNames().size();
  payloads.answer("/p.json", {200, json{{"version", "9.6.0"}, {"url", archive}, {"checksum", checksum}}.dump()});
  defaults->set(PreviewRegistry::previewSessionsDefaultsKey,
                json{{kPreview, {{"payloadUrl", payloads.url("/p.json")}}}});
  auto running = call("updatePreview", {{"id", kPreview}});
  ASSERT_TRUE(running.success) << running.errorMessage;
  EXPECT_EQ(core().getCurrentBundleId(), running.data["bundle"]["id"]);
  EXPECT_EQ(heardNames().size(), sets + 1);
  EXPECT_EQ(lastHeard("set")["bundle"]["version"], "9.6.0");
}

}  // namespace
}  // namespace updater::plugin::test
