// The application's life-cycle notifications as the plugin hears them: a staged bundle installed on
// the move to the background unless delay conditions hold it, the session marker at termination,
// memory warnings and the page's diagnostics reports as statistics.
#include "updater/plugin/testing/PluginTestSupport.h"

#include <platform/NotificationCenter.h>

namespace updater::plugin::test {
namespace {

namespace notifications = platform::notifications;

class LifecycleTest : public PluginTest {
 protected:
  // As the window posts them: on the main thread.
  void post(const char* name) {
    onMain([&] { platform::NotificationCenter::defaultCenter().post(name); });
    idle();
  }
};

TEST_F(LifecycleTest, TheBackgroundInstallsAStagedBundleUnlessADelayHoldsIt) {
  start();
  const std::string id = call("download", {{"url", publishArchive("e.zip", "e")}, {"version", "6.0.0"}}).data["id"];
  ASSERT_TRUE(call("next", {{"id", id}}).success);
  ASSERT_TRUE(call("setMultiDelay", {{"delayConditions", json::array({{{"kind", "background"}, {"value", "0"}}})}}).success);
  post(notifications::kDidEnterBackground);
  EXPECT_TRUE(capture.contains("Update delayed until delay conditions met"));
  EXPECT_NE(call("current").data["bundle"]["id"], id);

  // Back in the foreground after its time in the background, the condition is met and goes: the
  // next move to the background installs.
  post(notifications::kWillEnterForeground);
  EXPECT_FALSE(defaults->string(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES));
  auto set = listen("set");
  post(notifications::kDidEnterBackground);
  EXPECT_EQ(call("current").data["bundle"]["id"], id);
  ASSERT_TRUE(set->waitForEvents(1));
  EXPECT_EQ(set->events()[0]["bundle"]["id"], id);
  EXPECT_EQ(call("getNextBundle").data, nullptr);
  EXPECT_TRUE(eventuallySent("app_moved_to_background"));

  // A condition the page cancels holds nothing either; the same version as the current stays staged.
  ASSERT_TRUE(call("setMultiDelay", {{"delayConditions", json::array({{{"kind", "kill"}}})}}).success);
  ASSERT_TRUE(call("cancelDelay").success);
  ASSERT_TRUE(call("next", {{"id", id}}).success);
  post(notifications::kDidEnterBackground);
  EXPECT_EQ(call("getNextBundle").data["id"], id);
}

// A kill condition lasts through moves to the background and the foreground and goes at the next
// start of the process.
TEST_F(LifecycleTest, AKillConditionGoesAtTheNextStart) {
  start();
  ASSERT_TRUE(call("setMultiDelay", {{"delayConditions", json::array({{{"kind", "kill"}}})}}).success);
  post(notifications::kDidEnterBackground);
  post(notifications::kWillEnterForeground);
  EXPECT_TRUE(defaults->string(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES));
  restart();
  EXPECT_FALSE(defaults->string(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES));
}

// With a server URL in the instance configuration, automatic updates are off and say why.
TEST_F(LifecycleTest, AServerUrlTurnsAutomaticUpdatesOff) {
  topConfig = {{"server", {{"url", "http://127.0.0.1:9"}}}};
  configure({{"autoUpdate", true}});
  listenFromLoad = {"appReady"};
  start();
  EXPECT_EQ(call("isAutoUpdateEnabled").data["enabled"], false);
  EXPECT_EQ(call("isAutoUpdateAvailable").data["available"], false);
  EXPECT_TRUE(capture.contains("AutoUpdate is automatic disabled when serverUrl is set."));
  ASSERT_TRUE(eventuallySent("blocked_by_server_url"));
  call("notifyAppReady");
  ASSERT_TRUE(eventually([&] { return lastHeard("appReady").is_object(); }));
  EXPECT_EQ(lastHeard("appReady")["status"], "disabled");
  EXPECT_EQ(service.requestCount("/updates"), 0);
}

// The periodic check: "periodCheckDelay" 1 means every 600 s; a tick starts a run only when the
// service names another version, never on a failed answer.
TEST_F(LifecycleTest, ThePeriodicCheckStartsARunOnlyForANewVersion) {
  configure({{"autoUpdate", "atBackground"}, {"periodCheckDelay", 1}});
  start();
  EXPECT_EQ(parts().lifecycle.periodicUpdateInterval(), std::chrono::seconds(600));
  ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }));
  const std::string url = service.url("/updates");
  struct Case {
    const char* name;
    json switchOn;
    bool runs;
  };
  const Case cases[] = {
      {"a failed answer", {{"path", "/updates"}, {"mode", "status"}, {"status", 500}}, false},
      {"an answer that is not JSON", {{"path", "/updates"}, {"mode", "empty"}}, false},
      {"the version that runs", {{"path", "/updates"}, {"mode", "status"}, {"status", 200},
                                 {"body", {{"version", "1.2.3"}}}}, false},
      {"a new version", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    if (!c.switchOn.is_null()) service.setSwitch(c.switchOn);
    capture.clear();
    parts().lifecycle.periodicUpdateCheck(url);
    EXPECT_EQ(capture.contains("New version found: "), c.runs);
    // A run asks the service again, on a queue of its own.
    EXPECT_TRUE(eventually([&] { return service.requestCount("/updates") == (c.runs ? 2 : 1); }));
    ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }));
  }
}

TEST_F(LifecycleTest, NoPeriodicCheckWithoutADelay) {
  for (json delay : {json(0), json(-5), json("600")}) {
    configure({{"autoUpdate", "atBackground"}, {"periodCheckDelay", delay}});
    start();
    EXPECT_EQ(parts().lifecycle.periodicUpdateInterval(), std::nullopt) << delay;
    stop();
  }
}

TEST_F(LifecycleTest, TerminationMemoryWarningsAndDiagnostics) {
  start();
  EXPECT_TRUE(defaults->boolean(AppHealthTracker::appSessionForegroundDefaultsKey));
  post(notifications::kWillTerminate);
  EXPECT_FALSE(defaults->boolean(AppHealthTracker::appSessionForegroundDefaultsKey));
  post(notifications::kDidReceiveMemoryWarning);
  EXPECT_TRUE(eventuallySent("app_memory_warning"));

  const std::string longMessage(2000, 'm');
  ASSERT_TRUE(call("reportWebViewError", {{"type", "javascript_error"}, {"message", longMessage + "\n\x01"}, {"line", 12}}).success);
  ASSERT_TRUE(call("reportWebViewError", {{"type", "made_up"}, {"message", "odd"}}).success);
  ASSERT_TRUE(eventually([&] {
    auto all = actions();
    return std::count(all.begin(), all.end(), "webview_javascript_error") == 2;
  }, std::chrono::seconds(10)));
  for (const auto& e : service.events()) {
    if (e.value("action", "") != "webview_javascript_error") continue;
    const json& metadata = e["metadata"];
    if (metadata["error_type"] == "made_up") continue;  // an unknown type is a script error
    EXPECT_EQ(metadata["message"], std::string(1024, 'm'));
    EXPECT_FALSE(metadata.contains("line")) << "a line given as a number is no line";
  }
}

// Each session that ended in the foreground without the application being told is reported once,
// at the next launch, naming that session; one that ended after iconifying or a termination is not.
// Every launch's statistics have reached the service before it ends, so none is sent twice.
TEST_F(LifecycleTest, AnUncleanExitIsReportedOnceAtTheNextLaunch) {
  auto crashes = [&] {
    std::vector<std::string> ids;
    for (const auto& e : service.events())
      if (e.value("action", "") == "app_crash") ids.push_back(e["metadata"].value("previous_session_id", ""));
    return ids;
  };
  auto session = [&] { return defaults->string(AppHealthTracker::appSessionIdDefaultsKey).value_or(""); };
  struct Case {
    const char* name;
    std::function<void()> end;  // how the session ends
    bool reported;
  };
  const Case cases[] = {
      {"killed in the foreground", [] {}, true},
      {"killed after iconifying", [&] { post(notifications::kDidEnterBackground); }, false},
      {"killed after a return to the foreground", [&] {
         post(notifications::kDidEnterBackground);
         post(notifications::kWillEnterForeground);
       }, true},
      {"a clean exit", [&] { post(notifications::kWillTerminate); }, false},
      // The next launch goes on with the session: statistics are off, the crash is still reported.
      {"killed in the foreground during a preview session", [&] {
         defaults->set(PreviewSessions::previewSessionDefaultsKey, true);
         defaults->synchronize();
       }, true},
  };
  configure({{"allowPreview", true}});
  start();
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ended = session();
    ASSERT_EQ(ended.size(), 36u);
    c.end();
    ASSERT_TRUE(statsDelivered());
    stop();
    start();
    ASSERT_TRUE(statsDelivered());
    if (c.reported) expected.push_back(ended);
    EXPECT_EQ(crashes(), expected);
    EXPECT_NE(session(), ended) << "every launch starts a session";
  }
  for (const auto& e : service.events()) {
    if (e.value("action", "") != "app_crash") continue;
    EXPECT_EQ(e["metadata"]["exit_reason"], "unclean_foreground_exit");
    EXPECT_EQ(e["metadata"]["exit_source"], "ios_session_marker");
    EXPECT_FALSE(e["metadata"].value("session_started_at", "").empty());
  }
  ASSERT_TRUE(core().previewSession());
  defaults->removeObject(PreviewSessions::previewSessionDefaultsKey);
  // A session already reported is not reported again, whatever its marker says.
  defaults->set(AppHealthTracker::appSessionIdDefaultsKey, expected.back());
  defaults->set(AppHealthTracker::appSessionForegroundDefaultsKey, true);
  defaults->synchronize();
  ASSERT_TRUE(statsDelivered());
  stop();
  start();
  ASSERT_TRUE(statsDelivered());
  EXPECT_EQ(crashes(), expected);
}

}  // namespace
}  // namespace updater::plugin::test
