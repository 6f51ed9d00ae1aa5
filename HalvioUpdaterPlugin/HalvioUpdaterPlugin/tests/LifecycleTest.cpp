// The application's life-cycle notifications as the plugin hears them: a staged bundle installed on
// the move to the background unless delay conditions hold it, the session marker at termination,
// memory warnings and the page's diagnostics reports as statistics.
#include "PluginTestSupport.h"

#include <platform/NotificationCenter.h>

namespace updater::plugin::test {
namespace {

namespace notifications = platform::notifications;

class LifecycleTest : public PluginTest {
 protected:
  // Posts on the process-wide default center, where the plugin listens, and runs idle() before
  // returning so that the test's next check comes after it.
  void post(const char* name) {
    platform::NotificationCenter::defaultCenter().post(name);
    idle();
  }
};

TEST_F(LifecycleTest, TheBackgroundInstallsAStagedBundleUnlessADelayHoldsIt) {
  start();
  const std::string id = call("download", {{"url", publishArchive("e.zip", "e")}, {"version", "6.0.0"}}).data["id"];
  ASSERT_TRUE(call("next", {{"id", id}}).success);
  ASSERT_TRUE(call("setMultiDelay", {{"delayConditions", json::array({{{"kind", "background"}, {"value", "0"}}})}}).success);
  post(notifications::kDidEnterBackground);
  // The bundle must stay as it is, so this wait is expected to run out; its short limit bounds
  // what a passing run costs.
  EXPECT_FALSE(eventually([&] { return call("current").data["bundle"]["id"] == id; }, std::chrono::milliseconds(700)));

  ASSERT_TRUE(call("cancelDelay").success);
  // The listener has to be in place before the post, since the install that follows is what fires
  // "set".
  auto set = listen("set");
  post(notifications::kDidEnterBackground);
  EXPECT_TRUE(eventually([&] { return call("current").data["bundle"]["id"] == id; }));
  ASSERT_TRUE(set->waitForEvents(1));
  EXPECT_EQ(set->events()[0]["bundle"]["id"], id);
  EXPECT_TRUE(eventuallySent("app_moved_to_background"));
}

TEST_F(LifecycleTest, TerminationMemoryWarningsAndDiagnostics) {
  start();
  // start() leaves the foreground marker set and the termination notice clears it; a marker still
  // set at the next launch is what counts as an unclean exit.
  EXPECT_TRUE(defaults->boolean(AppHealthTracker::appSessionForegroundDefaultsKey));
  post(notifications::kWillTerminate);
  EXPECT_FALSE(defaults->boolean(AppHealthTracker::appSessionForegroundDefaultsKey));
  post(notifications::kDidReceiveMemoryWarning);
  EXPECT_TRUE(eventuallySent("app_memory_warning"));

  const std::string longMessage(2000, 'm');
  // The message is 2002 characters long, 2000 plus a newline and a control character, and must
  // arrive cut to 512. The line goes in as the number 12 and comes back as the text "12".
  ASSERT_TRUE(call("reportWebViewError", {{"type", "javascript_error"}, {"message", longMessage + "\n\x01"}, {"line", 12}}).success);
  ASSERT_TRUE(call("reportWebViewError", {{"type", "made_up"}}).success) << "unknown types are ignored";
  ASSERT_TRUE(eventuallySent("javascript_error"));
  for (const auto& e : service.events()) {
    if (e.value("action", "") != "javascript_error") continue;
    EXPECT_EQ(e["metadata"]["message"].get<std::string>().size(), 512u);
    EXPECT_EQ(e["metadata"]["line"], "12");
  }
  auto all = actions();
  EXPECT_EQ(std::count(all.begin(), all.end(), "made_up"), 0);
}

TEST_F(LifecycleTest, AnUncleanExitIsReportedOnceAtTheNextLaunch) {
  start();
  stop();  // still marked in the foreground: as if the process had been killed
  start();
  ASSERT_TRUE(eventuallySent("app_crash"));
  restart();
  // Waiting for the third launch's own event ensures that launch has reported before the crashes
  // are counted.
  ASSERT_TRUE(eventually([&] {
    auto all = actions();
    return std::count(all.begin(), all.end(), "app_launch_start") == 3;
  }, std::chrono::seconds(10)));
  auto all = actions();
  // Of the three launches, the first follows no session, while the second and third each follow
  // one that ended without the termination notice: two crashes.
  EXPECT_EQ(std::count(all.begin(), all.end(), "app_crash"), 2) << "one per unclean session, each once";
}

}  // namespace
}  // namespace updater::plugin::test
