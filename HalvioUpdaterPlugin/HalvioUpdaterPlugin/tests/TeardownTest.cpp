// The plugin let go of by whatever thread held it last, also while the process is exiting.
#include "PluginTestSupport.h"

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

TEST(PluginTeardown, APluginLetGoOfWhileTheProcessExitsEndsItCleanly) {
  platform::testing::TempDir tmp("halvio-plugin-exit");
  const int status =
      runChildTest("ExitChild.LetsGoOfThePluginWhileStaticsAreDestroyed", {{kExitChildFolder, tmp.path().string()},
                                                                            {"TMPDIR", tmp.path().string()}});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  ASSERT_TRUE(fs::exists(tmp / "released"));
  EXPECT_EQ(readFile(tmp / "released"), "torn down during exit, call answered");
}

}  // namespace
}  // namespace updater::plugin::test
