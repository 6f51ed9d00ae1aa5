// The plugin let go of by whatever thread held it last, also while the process is exiting.
#include "updater/plugin/testing/PluginTestSupport.h"

#include <platform/testing/MainQueueBlocker.h>

#include <cstdlib>

namespace updater::plugin::test {
namespace {

constexpr const char* kExitChildFolder = "HALVIO_TEST_EXIT_CHILD_FOLDER";

// What the child's exit hook and the task that holds the plugin share; never destroyed, as the
// hook runs while the process's static objects go.
struct ExitRelease {
  platform::dispatch::Semaphore exiting;
  std::shared_ptr<std::atomic<bool>> tornDown;
  std::atomic<bool> answered{false};
  std::filesystem::path record;
};
ExitRelease* exitRelease = nullptr;

class ExitChild : public PluginTest {};

// The child half: a task on a pool thread still holds the plugin when the process exits, answers
// a page call and lets go of the plugin while the exit destroys the static objects, as an
// application that returns from main with page calls in flight does. The hook is registered
// before anything makes the process's shared objects, so it runs after their destructors.
TEST_F(ExitChild, LetsGoOfThePluginWhileStaticsAreDestroyed) {
  const char* folder = std::getenv(kExitChildFolder);
  if (!folder) GTEST_SKIP() << "runs only as the child of PluginTeardown";
  exitRelease = new ExitRelease;
  exitRelease->record = fs::path(folder) / "released";
  std::atexit([] {
    exitRelease->exiting.signal();
    const bool done = eventually([] { return exitRelease->tornDown->load(); }, std::chrono::seconds(30));
    writeFile(exitRelease->record, std::string(done ? "torn down during exit" : "still held") +
                                       (exitRelease->answered ? ", call answered" : ", call unanswered"));
  });
  start();
  ASSERT_TRUE(call("reportWebViewError", {{"type", "resource_error"}, {"message", "before the exit"}}).success);
  exitRelease->tornDown = pluginTornDown;
  host.reset();
  platform::dispatch::globalQueue().async([held = std::exchange(plugin, nullptr)]() mutable {
    exitRelease->exiting.wait();
    auto report = runtime::PluginCall::make(
        "exit", "reportWebViewError", {{"type", "resource_error"}, {"message", "during the exit"}},
        [](const json&) { exitRelease->answered = true; }, nullptr);
    PluginInspection::components(*held).diagnostics.reportWebViewError(report);
    held.reset();
  });
  // As main returning: nothing of the test is torn down, the plugin's work goes on.
  std::exit(0);
}

// A window that notes where it went: 1 on the main thread, 2 elsewhere.
class NotingWindow : public platform::ui::ScriptedPresenter {
 public:
  explicit NotingWindow(std::shared_ptr<std::atomic<int>> wentOn) : wentOn_(std::move(wentOn)) {}
  ~NotingWindow() override { *wentOn_ = platform::dispatch::isMainThread() ? 1 : 2; }

 private:
  std::shared_ptr<std::atomic<int>> wentOn_;
};

class PluginTeardownTest : public PluginTest {};

// The window has closed while a preview loader covered it and the pinch was its gesture: the
// plugin's loader and gestures hold the last references to its presenter and recogniser. A pool
// thread lets go of the plugin last while main is busy; they go on main once it runs.
TEST_F(PluginTeardownTest, WindowPartsHeldLastByThePluginGoOnMain) {
  auto wentOn = std::make_shared<std::atomic<int>>(0);
  presenter = std::make_shared<NotingWindow>(wentOn);
  configure({{"allowShakeChannelSelector", true}, {"shakeMenuGesture", "threeFingerPinch"}});
  start();
  std::weak_ptr<platform::ui::ThreeFingerPinchGestureRecognizer> recognizer;
  ASSERT_TRUE(eventually([&] { return !(recognizer = onMain([&] { return presenter->pinchRecognizer(); })).expired(); }));
  parts().previewLoader.showPreviewTransitionLoader("set-preview");
  ASSERT_TRUE(eventually([&] { return onMain([&] { return parts().previewLoader.isShown(); }); }));
  std::weak_ptr<platform::ui::ScriptedPresenter> window = presenter;
  presenter.reset();
  host.reset();
  ASSERT_FALSE(window.expired());
  {
    platform::testing::MainQueueBlocker busy;
    platform::dispatch::globalQueue().async([held = std::exchange(plugin, nullptr)]() mutable { held.reset(); });
    ASSERT_TRUE(eventually([&] { return pluginTornDown->load(); }, std::chrono::seconds(30)));
    EXPECT_FALSE(window.expired()) << "the presenter went on the thread that let go of the plugin";
    EXPECT_FALSE(recognizer.expired()) << "the recogniser went on the thread that let go of the plugin";
  }
  mainLoop.drain();
  EXPECT_TRUE(window.expired());
  EXPECT_TRUE(recognizer.expired());
  EXPECT_EQ(wentOn->load(), 1);
}

// Whether the plugin goes before or after a given static object depends on the threads' timing,
// so one exit seldom shows a fault there: many exits do.
TEST(PluginTeardown, APluginLetGoOfWhileTheProcessExitsEndsItCleanly) {
  constexpr int kExits = 40;
  for (int exit = 0; exit < kExits; ++exit) {
    SCOPED_TRACE("exit " + std::to_string(exit));
    platform::testing::TempDir tmp("halvio-plugin-exit");
    const int status =
        runChildTest("ExitChild.LetsGoOfThePluginWhileStaticsAreDestroyed", {{kExitChildFolder, tmp.path().string()},
                                                                              {"TMPDIR", tmp.path().string()}});
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    ASSERT_TRUE(fs::exists(tmp / "released"));
    ASSERT_EQ(readFile(tmp / "released"), "torn down during exit, call answered");
  }
}

}  // namespace
}  // namespace updater::plugin::test
