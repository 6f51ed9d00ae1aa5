// The update splash through the headless host: how it finds the "SplashScreen" plugin (retries,
// the latest request wins) and its time-out. A small plugin stands in for the runtime's, which
// needs a window (the window tests run the real one).
#include "updater/plugin/testing/PluginTestSupport.h"

#include <platform/NotificationCenter.h>

namespace updater::plugin::test {
namespace {

namespace notifications = platform::notifications;

// Records what it is asked, as the runtime's "SplashScreen" would take it.
class RecordingSplash : public runtime::Plugin {
 public:
  RecordingSplash() : Plugin("RecordingSplashPlugin", "SplashScreen") {}
  std::vector<std::pair<std::string, json>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  MethodTable methodTable() const override {
    return {method("show", &RecordingSplash::show), method("hide", &RecordingSplash::hide)};
  }

 private:
  void show(const CallPtr& call) { record("show", call); }
  void hide(const CallPtr& call) { record("hide", call); }
  void record(const std::string& method, const CallPtr& call) {
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back(method, call->options());
    }
    call->resolve();
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> calls_;
};

class SplashscreenTest : public PluginTest {
 protected:
  std::size_t lines(const std::string& text) {
    std::size_t n = 0;
    for (const auto& line : capture.messages())
      if (line.find(text) != std::string::npos) ++n;
    return n;
  }
  bool hasWarning(const std::string& text) {
    for (const auto& r : capture.records())
      // The engine's warnings go to the system log as notices.
      if (r.message.find(text) != std::string::npos && r.priority == platform::log::Priority::Notice) return true;
    return false;
  }
  bool hasError(const std::string& text) {
    for (const auto& r : capture.records())
      if (r.message.find(text) != std::string::npos && r.priority == platform::log::Priority::Error) return true;
    return false;
  }
  UpdateSplashscreen& splash() { return parts().splash; }
};

const char* kNotFound = "autoSplashscreen: SplashScreen plugin not found. Install @halvio/splash-screen plugin.";

TEST_F(SplashscreenTest, APluginThatNeverComesIsTriedTwentyOneTimes) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenTimeout", 0}});
  start();
  splash().showSplashscreen();
  ASSERT_TRUE(eventually([&] { return hasWarning(kNotFound); }, std::chrono::seconds(10)));
  EXPECT_EQ(lines(std::string(kNotFound) + ". Retrying."), 20u);
}

TEST_F(SplashscreenTest, TheLatestRequestWins) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenTimeout", 0}});
  start();
  splash().showSplashscreen();
  splash().hideSplashscreen();
  ASSERT_TRUE(eventually([&] { return hasError(kNotFound); }, std::chrono::seconds(10)));
  EXPECT_FALSE(hasWarning(kNotFound)) << "the show's retries stopped when the hide came";
  // The hide's 20, and at most the show's first attempt before the hide came.
  EXPECT_GE(lines(std::string(kNotFound) + ". Retrying."), 20u);
  EXPECT_LE(lines(std::string(kNotFound) + ". Retrying."), 21u);
}

TEST_F(SplashscreenTest, APluginThatComesLateIsCalledAtTheNextRetry) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenLoader", true}, {"autoSplashscreenTimeout", 0}});
  start();
  splash().showSplashscreen();
  ASSERT_TRUE(eventually([&] { return lines("Retrying.") >= 3; }));
  auto recording = std::make_shared<RecordingSplash>();
  host->registerPlugin(recording);
  ASSERT_TRUE(eventually([&] { return !recording->calls().empty(); }));
  EXPECT_EQ(recording->calls()[0].first, "show");
  EXPECT_EQ(recording->calls()[0].second, (json{{"autoHide", false}, {"spinner", true}}));
  ASSERT_TRUE(eventually([&] { return capture.contains("Splashscreen shown automatically"); }));
  const std::size_t retries = lines("Retrying.");
  EXPECT_LT(retries, 20u);
  splash().hideSplashscreen();
  ASSERT_TRUE(eventually([&] { return recording->calls().size() == 2; }));
  EXPECT_EQ(recording->calls()[1], (std::pair<std::string, json>{"hide", json::object()}));
  EXPECT_EQ(lines("Retrying."), retries);
}

// The time-out hides the splash and holds direct updates back until the next move to the
// background; the splash also goes with the outcome of every run.
TEST_F(SplashscreenTest, TheTimeOutHidesItAndHoldsDirectUpdatesBack) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenTimeout", 300}, {"autoUpdate", "always"}});
  start();
  auto recording = std::make_shared<RecordingSplash>();
  host->registerPlugin(recording);
  ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }));
  EXPECT_TRUE(parts().activation.shouldUseDirectUpdate());
  splash().showSplashscreen();
  ASSERT_TRUE(eventually([&] { return splash().autoSplashscreenTimedOut(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(capture.contains("autoSplashscreen timeout reached, hiding splashscreen"));
  ASSERT_TRUE(eventually([&] { return recording->calls().size() == 2; }));
  EXPECT_EQ(recording->calls()[1].first, "hide");
  EXPECT_FALSE(parts().activation.shouldUseDirectUpdate());
  onMain([] { platform::NotificationCenter::defaultCenter().post(notifications::kDidEnterBackground); });
  idle();
  EXPECT_FALSE(splash().autoSplashscreenTimedOut());
  // The move to the background of a direct mode shows the splash again.
  ASSERT_TRUE(eventually([&] { return recording->calls().size() == 3; }));
  EXPECT_EQ(recording->calls()[2].first, "show");
}

// Without a time-out of its own ("autoSplashscreenTimeout" 0) the splash still goes, at the longest
// a run may take.
TEST_F(SplashscreenTest, ASplashWithoutATimeOutStillGoes) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenTimeout", 0}});
  start();
  auto recording = std::make_shared<RecordingSplash>();
  host->registerPlugin(recording);
  splash().setLongestSplashForTesting(300);
  splash().showSplashscreen();
  ASSERT_TRUE(eventually([&] { return recording->calls().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(recording->calls()[1].first, "hide");
  EXPECT_TRUE(splash().autoSplashscreenTimedOut());
}

// A run that ends without reporting an outcome (a preview began while it worked) still takes the
// splash away.
TEST_F(SplashscreenTest, ARunThatEndsWithoutAReportStillHidesIt) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenTimeout", 0}, {"autoUpdate", "always"}});
  publishArchive("1.0.1.zip", "<html>1.0.1</html>");
  writeFile(service.root() / "channels" / "production" / "latest.json", json{{"version", "1.0.1"}}.dump());
  auto recording = std::make_shared<RecordingSplash>();
  beforeLoad = [&] {
    host->registerPlugin(recording);
    // Once the bundle is downloaded, a preview takes over.
    parts().run.setStepHook([&](AutomaticUpdateRun::Step) { core().setPreviewSession(true); });
  };
  start();
  ASSERT_TRUE(eventually([&] { return capture.contains("Preview session is active. Skipping normal auto-update work."); },
                         std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress() && parts().run.backgroundTasksHeld() == 0; }));
  ASSERT_TRUE(eventually([&] { return !recording->calls().empty(); }));
  EXPECT_EQ(recording->calls().back().first, "hide");
  EXPECT_FALSE(capture.contains("sendReadyToJs")) << "the run reported no outcome";
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
}

// A direct run during which the splash times out stages its bundle for the next move to the
// background instead of applying it.
TEST_F(SplashscreenTest, ASplashThatTimesOutDuringADirectRunStagesItsBundle) {
  configure({{"autoSplashscreen", true}, {"autoSplashscreenTimeout", 100}, {"autoUpdate", "always"}});
  listenFromLoad = {"appReady"};
  publishArchive("1.0.1.zip", "<html>1.0.1</html>");
  writeFile(service.root() / "channels" / "production" / "latest.json", json{{"version", "1.0.1"}}.dump());
  beforeLoad = [&] {
    // Once the bundle is downloaded, the splash shown for it times out.
    parts().run.setStepHook([&](AutomaticUpdateRun::Step) {
      splash().showSplashscreen();
      eventually([&] { return splash().autoSplashscreenTimedOut(); }, std::chrono::seconds(10));
    });
  };
  start();
  ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }, std::chrono::seconds(20)));
  call("notifyAppReady");
  ASSERT_TRUE(eventuallyHeard("appReady"));
  EXPECT_EQ(lastHeard("appReady")["status"], "update downloaded, will install next background");
  EXPECT_TRUE(capture.contains("Direct update skipped because splashscreen timeout occurred."));
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
  EXPECT_EQ(call("getNextBundle").data["version"], "1.0.1");
}

}  // namespace
}  // namespace updater::plugin::test
