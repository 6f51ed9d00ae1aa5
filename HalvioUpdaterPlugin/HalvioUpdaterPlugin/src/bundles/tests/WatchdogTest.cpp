// The app-ready watchdog and the bundle switches under it, through the headless host: a bundle that
// never reports ready is rolled back to the last good one (or builtin) after the app-ready
// time-out, one that reported ready is left alone, and a switch whose reload fails leaves the store
// naming what the page shows.
#include "updater/plugin/testing/PluginTestSupport.h"

#include "updater/records/ObjectSavable.h"

#include <platform/NotificationCenter.h>
#include <platform/testing/ChildProcess.h>

#include <csignal>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>

namespace updater::plugin::test {
namespace {

class WatchdogTest : public PluginTest {
 protected:
  json record(const std::string& id) { return core().getBundleInfo(id).toJSON(); }
  // The store's pointers as they are now.
  BundleStateSnapshot pointers() { return core().snapshotBundleState(); }
  void detachWindow() { host->bridge()->setViewController(nullptr); }
  void attachWindow() { host->bridge()->setViewController(host->viewController()); }
};

TEST_F(WatchdogTest, ABundleThatNeverReportsReadyIsRolledBackToTheLastGoodOne) {
  struct Case {
    const char* name;
    bool goodFallback;      // a bundle reported ready before the failing one was set
    bool autoDeleteFailed;
  };
  const Case cases[] = {
      {"to builtin, deleted", false, true},
      {"to builtin, kept", false, false},
      {"to the last good bundle, deleted", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = c.name;
    configure({{"appReadyTimeout", 1000}, {"autoDeleteFailed", c.autoDeleteFailed}, {"autoDeletePrevious", false}});
    start();
    std::string good = "builtin";
    if (c.goodFallback) {
      good = downloaded("good.zip", "1.5.0");
      ASSERT_TRUE(call("set", {{"id", good}}).success);
      ASSERT_TRUE(call("notifyAppReady").success);
    }
    const std::string bad = downloaded("bad.zip", "2.0.0");
    auto failed = listen("updateFailed");
    auto set = listen("set");
    ASSERT_TRUE(call("set", {{"id", bad}}).success);
    ASSERT_TRUE(failed->waitForEvents(1, std::chrono::seconds(10)));
    EXPECT_EQ(failed->events()[0]["bundle"]["id"], bad);
    EXPECT_EQ(failed->events()[0]["bundle"]["status"], "pending") << "the record as it was found";
    ASSERT_TRUE(eventually([&] { return currentId() == good; }));
    if (c.goodFallback) {
      // The reset announces the good bundle, after the failing one was announced.
      EXPECT_TRUE(eventually([&] {
        auto events = set->events();
        return events.size() >= 2 && events[events.size() - 2]["bundle"]["id"] == bad &&
               events.back()["bundle"]["id"] == good;
      }));
    }
    if (c.autoDeleteFailed) {
      // The record stays, marked deleted, so the failure can be told later; the files go.
      EXPECT_TRUE(eventually([&] { return record(bad)["status"] == "deleted"; })) << record(bad);
      EXPECT_FALSE(fs::exists(bundles() / bad));
    } else {
      EXPECT_EQ(record(bad)["status"], "error");
      EXPECT_TRUE(fs::exists(bundles() / bad / "index.html"));
    }
    EXPECT_EQ(call("getFailedUpdate").data["bundle"]["id"], bad);
    EXPECT_TRUE(eventuallySent("update_fail"));
    EXPECT_TRUE(eventuallySent("app_launch_timeout"));
    for (const auto& e : service.events())
      if (e.value("action", "") == "app_launch_timeout") {
        EXPECT_EQ(e["metadata"]["timeout_ms"], "1000");
      }
    stop();
    service.reset();
  }
}

// A process killed during a rollback (SIGKILL), and the next start on its container: killed right
// after the rollback's one write, or before it, the next start ends on the last good bundle, the
// failed one gone and still told to the page. The killed process is this test program again.
TEST_F(WatchdogTest, AKillDuringARollbackLeavesTheNextStartOnTheLastGoodBundle) {
  constexpr const char* kRoot = "HALVIO_TEST_ROLLBACK_ROOT";
  constexpr const char* kBad = "HALVIO_TEST_ROLLBACK_BAD";
  constexpr const char* kAt = "HALVIO_TEST_ROLLBACK_KILL_AT";
  // The child rolls back soon; the next start gives the page time to report ready.
  configure({{"appReadyTimeout", 3000}, {"autoDeleteFailed", true}, {"autoDeletePrevious", false}});
  if (const char* root = std::getenv(kRoot)) {
    configure({{"appReadyTimeout", 1000}});
    // The child: sets the failing bundle and dies at the first line the rollback logs that holds
    // the text it is told; the console sink hears each line as it is logged.
    rootOverride = root;
    start();
    ASSERT_TRUE(call("set", {{"id", std::getenv(kBad)}}).success);
    core().logger().setConsoleSink([at = std::string(std::getenv(kAt))](LogLevel, const std::string& line) {
      if (line.find(at) != std::string::npos) ::raise(SIGKILL);
    });
    std::this_thread::sleep_for(std::chrono::seconds(60));
    ADD_FAILURE() << "not killed";
    return;
  }
  struct Case {
    const char* name;
    const char* at;
  };
  const Case cases[] = {
      {"after the rollback's write", "Current bundle set to: "},
      {"before the rollback wrote anything", "notifyAppReady was not called"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = c.name;
    start();
    const std::string good = downloaded("good.zip", "1.1.0");
    ASSERT_TRUE(call("set", {{"id", good}}).success);
    ASSERT_TRUE(call("notifyAppReady").success);
    const std::string bad = downloaded("bad.zip", "2.0.0");
    stop();

    const pid_t child = platform::testing::spawnCurrentTest(
        {std::string(kRoot) + "=" + root().string(), std::string(kBad) + "=" + bad, std::string(kAt) + "=" + c.at,
         "TMPDIR=" + tmp.path().string()},
        -1, true);
    ASSERT_GT(child, 0);
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(90));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

    start();
    afterLaunchCleanup();
    ASSERT_TRUE(eventually([&] { return currentId() == good; })) << currentId();
    EXPECT_EQ(record(good)["status"], "pending") << "shown again, it is to report ready again";
    ASSERT_TRUE(call("notifyAppReady").success);
    EXPECT_TRUE(eventually([&] { return !fs::exists(bundles() / bad); }));
    EXPECT_TRUE(eventually([&] { return !core().hasBundleInfo(bad) || record(bad)["status"] == "deleted"; }))
        << record(bad);
    EXPECT_EQ(call("getFailedUpdate").data["bundle"]["id"], bad);
    stop();
  }
}

// A store as a rollback of an earlier version left it when it was killed half way: the next launch
// finishes the rollback before the page loads. A rollback that finished, to builtin, stays as it is.
TEST_F(WatchdogTest, ALaunchFinishesARollbackLeftHalfDone) {
  struct Case {
    const char* name;
    bool currentIsTheFailedOne;  // else builtin
    bool fallbackIsTheGoodOne;   // else builtin, as a finished rollback leaves it
  };
  const Case cases[] = {
      {"reset to builtin written, the switch to the good bundle not", false, true},
      {"the failed bundle marked and still current", true, true},
      {"a finished rollback to builtin", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = c.name;
    configure({{"appReadyTimeout", 60000}, {"autoDeleteFailed", true}, {"autoDeletePrevious", false}});
    start();
    const std::string good = downloaded("good.zip", "1.1.0");
    ASSERT_TRUE(call("set", {{"id", good}}).success);
    ASSERT_TRUE(call("notifyAppReady").success);
    const std::string bad = downloaded("bad.zip", "2.0.0");
    ASSERT_TRUE(call("set", {{"id", bad}}).success);
    const fs::path file = container->engineDefaultsFile();
    const fs::path badFolder = bundles() / bad;
    stop();
    {
      platform::UserDefaults store(file);
      const BundleInfo failed = ObjectSavable::loadObject<BundleInfo>(store, bad + "_info");
      ObjectSavable::saveObject(store, failed.setStatus("error"), bad + "_info");
      store.set(BundleStore::LAST_FAILED_BUNDLE, failed.encode().dump());
      if (!c.currentIsTheFailedOne) store.set(BundleStore::HLV_SERVER_PATH, "");
      store.set(BundleStore::FALLBACK_VERSION, c.fallbackIsTheGoodOne ? good : std::string("builtin"));
      ASSERT_TRUE(store.synchronize());
    }
    start();
    const std::string expected = c.fallbackIsTheGoodOne ? good : "builtin";
    EXPECT_EQ(currentId(), expected);
    EXPECT_EQ(host->bridge()->serverBasePath(),
              c.fallbackIsTheGoodOne ? (bundles() / good).string() : (resources() / "public").string())
        << "the first page is the finished rollback's";
    afterLaunchCleanup();
    EXPECT_EQ(fs::exists(badFolder), !c.fallbackIsTheGoodOne) << "the failed bundle goes with the finished rollback";
    EXPECT_EQ(call("getFailedUpdate").data["bundle"]["id"], bad);
    stop();
  }
}

// Rolled-back versions each leave a record marked deleted: the launch keeps the ten newest of them
// and the one the page has not been told of yet, however old.
TEST_F(WatchdogTest, ALaunchKeepsTheNewestTenRolledBackRecordsAndTheLastFailedOne) {
  configure({{"appReadyTimeout", 1000}, {"autoDeleteFailed", true}});
  start();
  const std::string bad = downloaded("bad.zip", "2.0.0");
  ASSERT_TRUE(call("set", {{"id", bad}}).success);
  ASSERT_TRUE(eventually([&] { return record(bad)["status"] == "deleted"; }, std::chrono::seconds(10)));
  const fs::path file = container->engineDefaultsFile();
  stop();
  std::vector<std::string> earlier;  // rolled back before, oldest first, all after `bad` by date
  {
    platform::UserDefaults store(file);
    for (int i = 0; i < 12; ++i) {
      const std::string id = "rolled00" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      const std::string date = "2999-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z";
      ObjectSavable::saveObject(store, BundleInfo(id, "1." + std::to_string(i), BundleStatus::DELETED, date, ""),
                                id + "_info");
      earlier.push_back(id);
    }
    ASSERT_TRUE(store.synchronize());
  }
  start();
  afterLaunchCleanup();
  for (std::size_t i = 0; i < earlier.size(); ++i)
    EXPECT_EQ(core().hasBundleInfo(earlier[i]), i >= 2) << earlier[i];
  EXPECT_EQ(record(bad)["status"], "deleted");
  EXPECT_EQ(call("getFailedUpdate").data["bundle"]["id"], bad);
}

TEST_F(WatchdogTest, ABundleThatReportedReadyIsNeverRolledBack) {
  configure({{"appReadyTimeout", 1000}});
  start();
  const std::string id = downloaded("fine.zip", "3.0.0");
  auto failed = listen("updateFailed");
  ASSERT_TRUE(call("set", {{"id", id}}).success);
  auto ready = call("notifyAppReady");
  ASSERT_TRUE(ready.success);
  EXPECT_EQ(ready.data["bundle"]["status"], "pending") << "the answer shows the record as it was";
  ASSERT_TRUE(eventually([&] { return capture.contains("notifyAppReady was called. This is fine: "); },
                         std::chrono::seconds(10)));
  EXPECT_TRUE(failed->events().empty());
  EXPECT_EQ(currentId(), id);
  EXPECT_EQ(record(id)["status"], "success");
  EXPECT_TRUE(eventuallySent("app_launch_ready"));
}

// The watchdog armed twice within the time-out runs once, a full time-out after the second arming.
TEST_F(WatchdogTest, ArmingAgainRestartsTheWait) {
  configure({{"appReadyTimeout", 1500}});
  start();
  const std::string id = downloaded("twice.zip", "3.1.0");
  auto failed = listen("updateFailed");
  ASSERT_TRUE(call("set", {{"id", id}}).success);
  const auto second = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  EXPECT_FALSE(failed->waitForEvents(1, std::chrono::milliseconds(700)));
  onMain([] { platform::NotificationCenter::defaultCenter().post(platform::notifications::kWillEnterForeground); });
  ASSERT_TRUE(failed->waitForEvents(1, std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now(), second + std::chrono::milliseconds(1500));
  EXPECT_EQ(failed->events().size(), 1u);
}

// A rollback whose reset cannot reload keeps the bundle the page still shows.
TEST_F(WatchdogTest, ARollbackThatCannotSwitchDeletesNothing) {
  configure({{"appReadyTimeout", 1000}});
  start();
  const std::string id = downloaded("stuck.zip", "4.0.0");
  auto failed = listen("updateFailed");
  ASSERT_TRUE(call("set", {{"id", id}}).success);
  detachWindow();
  ASSERT_TRUE(failed->waitForEvents(1, std::chrono::seconds(10)));
  ASSERT_TRUE(eventually([&] { return capture.contains("Rollback did not switch away from the failing bundle"); }));
  EXPECT_EQ(currentId(), id);
  EXPECT_EQ(record(id)["status"], "error");
  EXPECT_TRUE(fs::exists(bundles() / id / "index.html"));
  attachWindow();
}

// Every switch whose reload fails puts the store's pointers back as they were.
TEST_F(WatchdogTest, ASwitchWhoseReloadFailsLeavesThePointersAsTheyWere) {
  start();
  const std::string id = downloaded("switch.zip", "5.0.0");
  const std::string staged = downloaded("staged.zip", "5.1.0");
  ASSERT_TRUE(call("next", {{"id", staged}}).success);
  const BundleStateSnapshot before = pointers();
  detachWindow();
  auto set = call("set", {{"id", id}});
  EXPECT_FALSE(set.success);
  EXPECT_EQ(set.errorMessage, "Reload failed after setting bundle " + id);
  EXPECT_EQ(pointers(), before);
  EXPECT_FALSE(parts().reloader.applyDirectUpdate(core().getBundleInfo(id)));
  EXPECT_TRUE(capture.contains("Direct update reload failed after staging bundle: "));
  EXPECT_EQ(pointers(), before);
  EXPECT_FALSE(call("reset").success);
  EXPECT_EQ(pointers(), before);
  attachWindow();
  ASSERT_TRUE(parts().reloader.applyDirectUpdate(core().getBundleInfo(id)));
  EXPECT_EQ(currentId(), id);
  EXPECT_EQ(call("getNextBundle").data, nullptr) << "a direct update drops the staged bundle";
}

// A direct run whose reload fails stages its bundle for the next move to the background instead;
// the store still names the bundle on screen.
TEST_F(WatchdogTest, ADirectRunWhoseReloadFailsStagesItsBundle) {
  configure({{"autoUpdate", "always"}, {"appReadyTimeout", 1000}});
  listenFromLoad = {"appReady", "updateAvailable"};
  const fs::path latest = service.root() / "channels" / "production" / "latest.json";
  fs::remove(latest);
  start();
  ASSERT_TRUE(eventuallyHeard("appReady"));
  publishArchive("1.0.1.zip", "<html>1.0.1</html>");
  writeFile(latest, json{{"version", "1.0.1"}}.dump());
  detachWindow();
  onMain([] { platform::NotificationCenter::defaultCenter().post(platform::notifications::kWillEnterForeground); });
  ASSERT_TRUE(eventuallyHeard("appReady", 2));
  attachWindow();
  EXPECT_EQ(lastHeard("appReady")["status"], "Direct update reload failed, update will install next background");
  EXPECT_EQ(lastHeard("updateAvailable")["bundle"]["version"], "1.0.1");
  EXPECT_EQ(currentId(), "builtin");
  EXPECT_EQ(call("getNextBundle").data["version"], "1.0.1");
}

// "appReady" after a reload waits for the page's ready signal (or the time-out); a start with
// nothing stale to drain says nothing about it.
TEST_F(WatchdogTest, AppReadyWaitsForTheReloadedPage) {
  configure({{"appReadyTimeout", 5000}});
  start();
  EXPECT_FALSE(capture.contains("Semaphore wait timed out after 0ms"));
  auto appReady = listen("appReady");
  // The launch's outcome waits for the first page, which in this host never reports ready.
  ASSERT_TRUE(appReady->waitForEvents(1, std::chrono::seconds(10)));
  EXPECT_TRUE(capture.contains("Semaphore wait timed out after 5000ms"));
  capture.clear();
  ASSERT_TRUE(parts().reloader.reloadWithAppReadyReset());
  parts().watchdog.sendReadyToJs(core().getCurrentBundle(), "update installed", platform::notifications::kUpdateApplied);
  EXPECT_FALSE(appReady->waitForEvents(2, std::chrono::milliseconds(500)));
  ASSERT_TRUE(call("notifyAppReady").success);
  ASSERT_TRUE(appReady->waitForEvents(2, std::chrono::seconds(2)));
  EXPECT_EQ(appReady->events()[1]["status"], "update installed");
  EXPECT_FALSE(capture.contains("Semaphore wait timed out"));
}

}  // namespace
}  // namespace updater::plugin::test
