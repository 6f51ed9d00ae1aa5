/*
 * Checks how URLs and web activities that reach a scene become notifications and the application's
 * last URL. The fixture observes both URL notifications, the tests drive the shared
 * SceneDelegateProxy, and the recorded pairs are then compared together with lastURL(). The
 * notification center and the proxies outlive a single test, so the fixture clears the last URL on
 * entry and takes its observers away on exit.
 */
#include <runtime/SceneDelegateProxy.h>

#include <platform/NotificationCenter.h>

#include <gtest/gtest.h>

#include <mutex>

namespace runtime {
namespace {

using nlohmann::json;
namespace names = platform::notifications;

// Records the runtime's URL notifications while alive.
class UrlNotifications : public ::testing::Test {
 protected:
  UrlNotifications() {
    auto& center = platform::NotificationCenter::defaultCenter();
    for (const char* name : {names::kHalvioOpenURL, names::kHalvioOpenUniversalLink}) {
      tokens.push_back(center.addObserver(name, [this](const platform::Notification& n) {
        std::lock_guard lock(mutex);
        posted.emplace_back(n.name, n.object);
      }));
    }
    // A URL left by an earlier test would break the expectations of nullopt.
    ApplicationDelegateProxy::shared().setLastURL(std::nullopt);
  }
  ~UrlNotifications() override {
    // The observers capture this, so one left registered would write into a destroyed fixture on a
    // later post.
    for (auto token : tokens) platform::NotificationCenter::defaultCenter().removeObserver(token);
  }

  // Returns a copy made under the lock, so a test's snapshot does not change when more is posted.
  std::vector<std::pair<std::string, json>> notifications() {
    std::lock_guard lock(mutex);
    return posted;
  }

  std::vector<platform::NotificationCenter::Token> tokens;
  std::mutex mutex;
  // Name and payload in the order of arrival, which the tests rely on when they index.
  std::vector<std::pair<std::string, json>> posted;
  Scene scene{"scene-1"};
};

TEST_F(UrlNotifications, OpenURLContextsPostsEachWithUrlAndOptions) {
  SceneDelegateProxy::shared().openURLContexts(
      scene, {{"drovik://preview?id=1", {{"sourceApplication", "com.example.mail"}}}, {"halvio://second", json::object()}});
  auto sent = notifications();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "halvioOpenURL");
  EXPECT_EQ(sent[0].second,
            json({{"url", "drovik://preview?id=1"}, {"options", {{"sourceApplication", "com.example.mail"}}}}));
  EXPECT_EQ(sent[1].second, json({{"url", "halvio://second"}, {"options", json::object()}}));
  // With two URLs in one event, the first becomes the last URL, although both are posted.
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL(), "drovik://preview?id=1");
}

TEST_F(UrlNotifications, LaunchUrlBecomesLastUrlAndIsPosted) {
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL(), std::nullopt);
  ConnectionOptions options;
  options.urlContexts = {{"halvio://launch", json::object()}, {"halvio://other", json::object()}};
  SceneDelegateProxy::shared().willConnect(scene, SceneSession{"session-1"}, options);
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL(), "halvio://launch");
  auto sent = notifications();
  // A launch posts its URLs as well as storing the first, so observers hear of both.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].second["url"], "halvio://launch");
}

TEST_F(UrlNotifications, ConnectingWithoutUrlsPostsNothing) {
  SceneDelegateProxy::shared().willConnect(scene, SceneSession{"session-1"}, ConnectionOptions{});
  EXPECT_TRUE(notifications().empty());
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL(), std::nullopt);
}

TEST_F(UrlNotifications, OnlyBrowsingWebActivitiesWithAUrlBecomeUniversalLinks) {
  auto& proxy = SceneDelegateProxy::shared();
  // Of these three activities one is posted: this one has a URL but another type, and the next has
  // the right type but no URL.
  proxy.continueUserActivity(scene, {"com.example.handoff", "https://example.com/a"});
  proxy.continueUserActivity(scene, {kActivityTypeBrowsingWeb, std::nullopt});
  proxy.continueUserActivity(scene, {kActivityTypeBrowsingWeb, "https://example.com/app/page"});
  auto sent = notifications();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "halvioOpenUniversalLink");
  EXPECT_EQ(sent[0].second, json({{"url", "https://example.com/app/page"}}));

  ConnectionOptions launch;
  launch.userActivities = {{kActivityTypeBrowsingWeb, "https://example.com/launch"}};
  proxy.willConnect(scene, SceneSession{}, launch);
  // One notification from above plus one for the launch activity, which also becomes the last URL.
  EXPECT_EQ(notifications().size(), 2u);
  EXPECT_EQ(ApplicationDelegateProxy::shared().lastURL(), "https://example.com/launch");
}

}  // namespace
}  // namespace runtime
