// The preview transition loader and the developer tools' message alerts, over the scripted window.
#include "updater/plugin/testing/PluginTestSupport.h"

#include <platform/testing/MainQueueBlocker.h>

namespace updater::plugin::test {
namespace {

using platform::log::Priority;

class PreviewLoaderTest : public PluginTest {
 protected:
  PreviewTransitionLoader& loader() { return parts().previewLoader; }
  bool overlayShown() {
    mainLoop.drain();
    return onMain([&] { return presenter->isLoaderOverlayShown(); });
  }
  int linesWith(const std::string& text) {
    int n = 0;
    for (const auto& m : capture.messages()) n += m.find(text) != std::string::npos;
    return n;
  }
};

TEST_F(PreviewLoaderTest, ShowAndHideFromAnyThreadEndWithTheLastCall) {
  start();
  loader().showPreviewTransitionLoader("set-preview");
  EXPECT_TRUE(overlayShown());
  EXPECT_TRUE(logged("Preview transition loader shown: set-preview", Priority::Info));
  // Again with another reason: one overlay, raised, and no second line.
  loader().showPreviewTransitionLoader("incoming-preview-deeplink");
  EXPECT_TRUE(overlayShown());
  EXPECT_EQ(onMain([&] { return presenter->loaderShows(); }), 2);
  EXPECT_EQ(linesWith("Preview transition loader shown"), 1);
  loader().hidePreviewTransitionLoader("set-preview-failed");
  EXPECT_FALSE(overlayShown());
  EXPECT_TRUE(logged("Preview transition loader hidden: set-preview-failed", Priority::Info));

  // A show and a hide from another thread in quick succession, and the other way round, many
  // times over: whatever the main queue did in between, the last call holds.
  for (int round = 0; round < 50; ++round) {
    std::thread([&] {
      loader().showPreviewTransitionLoader("leave-preview-session");
      loader().hidePreviewTransitionLoader("leave-preview-session-failed");
    }).join();
    EXPECT_FALSE(overlayShown()) << round;
    std::thread([&] {
      loader().hidePreviewTransitionLoader("reload-preview-session-failed");
      loader().showPreviewTransitionLoader("reload-preview-session");
    }).join();
    EXPECT_TRUE(overlayShown()) << round;
    loader().hidePreviewTransitionLoader("done");
  }
  EXPECT_FALSE(overlayShown());
  // A hide of a loader that is not there goes nowhere.
  capture.clear();
  loader().hidePreviewTransitionLoader("preview-session-started");
  mainLoop.drain();
  EXPECT_EQ(linesWith("Preview transition loader hidden"), 0);
}

// A show and a hide that cross: the one counted last holds, also while the other is between its
// count and its window work. The hook holds the first call there and makes the crossing one; with
// the main queue held, no window work runs before the end, so the order is fixed.
TEST_F(PreviewLoaderTest, AShowAndAHideThatCrossEndWithTheLastOneCounted) {
  start();
  struct Case {
    const char* name;
    bool heldCallShows;                 // the call the hook holds is a show (else a hide)
    std::vector<std::string> before;    // calls made before it, "show" or "hide"
    std::vector<std::string> crossing;  // calls the hook makes while it holds the first
    std::vector<std::string> after;     // calls made once it has gone on
  };
  const Case cases[] = {
      {"a hide while a show is being made", true, {}, {"hide"}, {}},
      {"a show while a hide is being made, then a hide", false, {"show"}, {"show"}, {"hide"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    loader().hidePreviewTransitionLoader("before");
    ASSERT_FALSE(overlayShown());
    capture.clear();
    auto make = [&](const std::string& what) {
      if (what == "show") loader().showPreviewTransitionLoader("set-preview");
      else loader().hidePreviewTransitionLoader("set-preview-failed");
    };
    {
      platform::testing::MainQueueBlocker blocked;
      for (const auto& what : c.before) make(what);
      bool crossed = false;
      loader().setCountedHookForTesting([&](bool show) {
        if (crossed || show != c.heldCallShows) return;
        crossed = true;
        std::thread([&] {
          for (const auto& what : c.crossing) make(what);
        }).join();
      });
      make(c.heldCallShows ? "show" : "hide");
      loader().setCountedHookForTesting(nullptr);
      ASSERT_TRUE(crossed);
      for (const auto& what : c.after) make(what);
    }
    EXPECT_FALSE(overlayShown()) << "a hide was counted last";
    EXPECT_FALSE(loader().isRequested());
    EXPECT_EQ(linesWith("Preview transition loader shown"), 0);
  }
}

TEST_F(PreviewLoaderTest, WithoutAWindowTheRequestIsDropped) {
  start();
  onMain([&] { presenter->setCanCover(false); });
  loader().showPreviewTransitionLoader("preview-launch-deeplink");
  mainLoop.drain();
  EXPECT_TRUE(logged("Preview transition loader unavailable: root view missing for preview-launch-deeplink", Priority::Notice));
  EXPECT_FALSE(loader().isRequested());
  loader().hidePreviewTransitionLoader("preview-launch-deeplink-failed");
  mainLoop.drain();
  EXPECT_EQ(linesWith("Preview transition loader hidden"), 0);
}

TEST_F(PreviewLoaderTest, TheLoaderTimesOut) {
  start();
  loader().setTimeoutForTesting(std::chrono::milliseconds(200));
  loader().showPreviewTransitionLoader("set-preview-menu");
  EXPECT_TRUE(overlayShown());
  ASSERT_TRUE(eventuallyLogged("Preview transition loader hidden: preview-transition-timeout", Priority::Info));
  EXPECT_FALSE(overlayShown());
}

TEST_F(PreviewLoaderTest, ClearingATransitionDropsTheCoresPreviewFlagOnlyOutsideASession) {
  configure({{"appReadyTimeout", 1000}});
  start();
  struct Case {
    bool session;
    bool flagAfter;
  };
  for (auto c : {Case{true, true}, Case{false, false}}) {
    context().update([&](UpdaterFields& f) {
      f.previewSessionEnabled = c.session;
      f.isLeavingPreviewForIncomingLink = true;
    });
    core().setPreviewSession(true);
    loader().clearPreviewTransition();
    EXPECT_EQ(core().previewSession(), c.flagAfter) << c.session;
    EXPECT_FALSE(context().fields().isLeavingPreviewForIncomingLink);
  }
  // Scheduled twice: it runs once, appReadyTimeout after the second.
  context().update([](UpdaterFields& f) { f.previewSessionEnabled = false; });
  core().setPreviewSession(true);
  loader().schedulePreviewTransitionClear();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const auto second = std::chrono::steady_clock::now();
  loader().schedulePreviewTransitionClear();
  ASSERT_TRUE(eventually([&] { return !core().previewSession(); }, std::chrono::seconds(5)));
  EXPECT_GE(std::chrono::steady_clock::now() - second, std::chrono::milliseconds(950));
}

TEST_F(PreviewLoaderTest, MessageAlertsAreLoggedAndShownOneAfterAnother) {
  start();
  MenuAlerts& alerts = parts().menuAlerts;
  MenuAlerts::Window window = onMain([&] { return alerts.activeWindow(); });
  alerts.showMenuErrorAlert("Failed to load channels: <b>down</b>\n\x1b[2J", window);
  alerts.showMenuSuccessAlert("Channel set to beta. Already on latest version.", window);
  mainLoop.drain();
  EXPECT_TRUE(logged("Failed to load channels: <b>down</b>\\n\\x1b[2J", Priority::Error)) << "escaped in the log";
  EXPECT_TRUE(logged("Channel set to beta. Already on latest version.", Priority::Info));
  onMain([&] {
    ASSERT_TRUE(presenter->isAlertUp());
    const auto& up = presenter->currentAlert().request;
    EXPECT_EQ(up.title, "Error");
    EXPECT_EQ(up.message, "Failed to load channels: <b>down</b>\n\x1b[2J") << "shown as it is, as plain text";
    EXPECT_EQ(up.actions, (std::vector<platform::ui::AlertAction>{{"OK"}}));
    presenter->choose("OK");
    // The second follows once the first has closed.
    ASSERT_TRUE(presenter->isAlertUp());
    EXPECT_EQ(presenter->currentAlert().request.title, "Success");
    presenter->choose("OK");
    EXPECT_FALSE(presenter->isAlertUp());
  });

  // Over someone else's sheet, or without a window, nothing is shown (the log still has it).
  onMain([&] { presenter->presentShareSheet({{{platform::ui::ShareItem::Kind::Text, "x"}}, std::nullopt}, [](auto&) {}); });
  alerts.showMenuErrorAlert("hidden", window);
  alerts.showMenuErrorAlert("no window", MenuAlerts::Window());
  mainLoop.drain();
  EXPECT_EQ(onMain([&] { return presenter->alerts().size(); }), 2u);
  EXPECT_TRUE(logged("no window", Priority::Error));
  onMain([&] { presenter->finish(platform::ui::ShareOutcome::cancelled()); });
}

}  // namespace
}  // namespace updater::plugin::test
