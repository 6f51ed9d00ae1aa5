#include "platform/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using platform::Notification;
using platform::NotificationCenter;
namespace dispatch = platform::dispatch;

namespace {

struct Listener {
  std::vector<std::string> heard;
  void onPost(const Notification& n) { heard.push_back(n.object.value("url", "")); }
};

}  // namespace

TEST(NotificationCenter, DeliversPayloadToObserversOfThatNameOnly) {
  NotificationCenter center;
  std::vector<std::string> a, b;
  center.addObserver("a", [&](const Notification& n) { a.push_back(n.object["url"]); });
  center.addObserver("b", [&](const Notification& n) { b.push_back(n.name); });
  center.post("a", {{"url", "drovik://x"}, {"options", nlohmann::json::object()}});
  EXPECT_EQ(a, std::vector<std::string>{"drovik://x"});
  EXPECT_TRUE(b.empty());
}

TEST(NotificationCenter, RemovedObserverHearsNothingEvenWhenRemovedDuringThePost) {
  NotificationCenter center;
  int first = 0, second = 0;
  NotificationCenter::Token secondToken = 0;
  center.addObserver("n", [&](const Notification&) {
    ++first;
    center.removeObserver(secondToken);
  });
  secondToken = center.addObserver("n", [&](const Notification&) { ++second; });
  center.post("n");
  center.post("n");
  EXPECT_EQ(first, 2);
  EXPECT_EQ(second, 0);
  EXPECT_EQ(center.observerCount("n"), 1u);
}

TEST(NotificationCenter, TargetIsHeldWeakly) {
  NotificationCenter center;
  auto listener = std::make_shared<Listener>();
  center.addObserver("open", listener, &Listener::onPost);
  center.post("open", {{"url", "one"}});
  std::weak_ptr<Listener> weak = listener;
  auto heard = listener->heard;
  listener.reset();
  EXPECT_TRUE(weak.expired());
  center.post("open", {{"url", "two"}});  // must not touch the dead target
  EXPECT_EQ(heard, std::vector<std::string>{"one"});
}

TEST(NotificationCenter, MainQueueObserverRunsOnMainWhenPostedFromAnotherThread) {
  dispatch::MainLoopThread mainLoop;
  NotificationCenter center;
  std::promise<bool> ranOnMain;
  center.addObserver("bg", [&](const Notification&) { ranOnMain.set_value(dispatch::isMainThread()); }, true);
  std::thread([&] { center.post("bg"); }).join();
  auto future = ranOnMain.get_future();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}
