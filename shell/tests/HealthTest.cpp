// The application's health as the real application reports it: the demo binary runs as a process
// of its own against the local update service, and is ended from outside while its window is
// shown, after it was hidden (the move to the background), after it was shown again, or cleanly.
// Only a process that ended in the foreground without a clean exit is reported, once, as
// "app_crash" by the next launch.
#include "LaunchedApplication.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/TestSupport.h"

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

// Last: the X headers define names such as None.
#include "TopLevelWindows.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using shelltest::Launch;
using updater::test::LocalService;

// The process's top-level window, unmapped (hidden: the move to the background) or mapped again,
// as another X client may do it. False when the process shows no such window.
bool mapWindowOf(pid_t pid, bool mapped) {
  return shelltest::actOnWindowOf(pid, [&](Display* display, Window window, const XWindowAttributes& attributes) {
    // The window the user sees: viewable to hide it, unmapped (but not an input-only helper) to
    // show it again.
    if (attributes.c_class != InputOutput || attributes.width <= 1 ||
        attributes.map_state != (mapped ? IsUnmapped : IsViewable))
      return false;
    if (mapped) XMapWindow(display, window);
    else XUnmapWindow(display, window);
    return true;
  });
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class HealthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater::test::writeFile(resources / "Info.json",
                             shelltest::infoJson("Health Test", "org.halvio.test.health" + std::to_string(getpid())));
    updater::test::writeFile(resources / "halvio.config.json",
                             json{{"plugins",
                                   {{"HalvioUpdater",
                                     {{"updateUrl", service.url("/updates")},
                                      {"statsUrl", service.url("/stats")},
                                      {"channelUrl", service.url("/channel_self")},
                                      {"autoUpdate", false}}}}}}
                                 .dump());
    updater::test::writeFile(resources / "public" / "index.html",
                             "<!doctype html><p>builtin</p><script>Halvio.Plugins.HalvioUpdater.notifyAppReady();</script>");
  }

  // The actions the service received, in order.
  std::vector<std::string> actions() {
    std::vector<std::string> out;
    for (const auto& e : service.events()) out.push_back(e.value("action", ""));
    return out;
  }
  std::size_t sent(const std::string& action) {
    auto all = actions();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), action));
  }
  bool waitForSent(const std::string& action, std::size_t times, std::chrono::seconds limit = 60s) {
    return updater::test::eventually([&] { return sent(action) >= times; }, limit);
  }

  // A launch, once its start-up statistics (the move to the foreground comes last) have arrived.
  std::unique_ptr<Launch> launch() {
    const std::size_t before = sent("app_moved_to_foreground");
    auto app = std::make_unique<Launch>(
        std::vector<std::string>{HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container", container.string()},
        log);
    EXPECT_GT(app->pid(), 0);
    EXPECT_TRUE(waitForSent("app_moved_to_foreground", before + 1)) << readFile(log);
    return app;
  }

  platform::testing::TempDir tmp{"halvio-health"};
  LocalService service;
  const fs::path resources = tmp / "resources";
  const fs::path container = tmp / "container";
  const fs::path log = tmp / "application.log";
};

TEST_F(HealthTest, OnlyAProcessThatEndsInTheForegroundIsReportedAsACrash) {
  auto hide = [&](Launch& app) {
    const std::size_t before = sent("app_moved_to_background");
    // The window may come up a little after the start-up's statistics.
    ASSERT_TRUE(updater::test::eventually([&] { return mapWindowOf(app.pid(), false); }, 30s));
    ASSERT_TRUE(waitForSent("app_moved_to_background", before + 1)) << readFile(log);
  };
  auto show = [&](Launch& app) {
    const std::size_t before = sent("app_moved_to_foreground");
    ASSERT_TRUE(updater::test::eventually([&] { return mapWindowOf(app.pid(), true); }, 30s));
    ASSERT_TRUE(waitForSent("app_moved_to_foreground", before + 1)) << readFile(log);
  };
  struct Case {
    const char* name;
    std::function<void(Launch&)> before;  // what happens before the process ends
    bool killed;                          // SIGKILL, else SIGTERM (a clean exit)
    bool reported;
  };
  const Case cases[] = {
      {"killed while shown", [](Launch&) {}, true, true},
      {"killed while hidden", hide, true, false},
      {"killed after it was shown again", [&](Launch& app) { hide(app); show(app); }, true, true},
      {"a clean exit", [](Launch&) {}, false, false},
  };
  auto app = launch();
  std::size_t crashes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app);
    c.before(*app);
    ASSERT_TRUE(app->signal(c.killed ? SIGKILL : SIGTERM));
    ASSERT_TRUE(app->waitForExit(60s)) << readFile(log);
    app = launch();
    // The next launch's report, if any, is queued before its move to the foreground, which has
    // arrived.
    if (c.reported) ++crashes;
    EXPECT_EQ(sent("app_crash"), crashes) << json(actions()).dump();
  }
  ASSERT_TRUE(app->signal(SIGTERM));
  EXPECT_TRUE(app->waitForExit(60s));
  for (const auto& e : service.events()) {
    if (e.value("action", "") != "app_crash") continue;
    EXPECT_EQ(e["metadata"]["exit_reason"], "unclean_foreground_exit");
    EXPECT_EQ(e["metadata"]["previous_session_id"].get<std::string>().size(), 36u);
  }
}

}  // namespace
