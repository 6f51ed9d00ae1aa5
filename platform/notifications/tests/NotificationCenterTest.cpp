/*
 * Checks who hears a post and on which thread: matching by name, removal in the middle of a post,
 * weakly held targets, observers that throw, and delivery through the main queue. Each test uses a
 * centre of its own rather than the process-wide one, so observers cannot leak from one test into
 * another.
 */
#include "platform/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <platform/Log.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

using platform::Notification;
using platform::NotificationCenter;
namespace dispatch = platform::dispatch;

namespace {

// What a listener heard outlives it, so a post that reached a dead listener would show.
struct Listener {
  explicit Listener(std::shared_ptr<std::vector<std::string>> log) : heard(std::move(log)) {}
  std::shared_ptr<std::vector<std::string>> heard;
  // An object without "url" is recorded as an empty text, while a post without an object would
  // make value() throw, since it is null.
  void onPost(const Notification& n) { heard->push_back(n.object.value("url", "")); }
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
  // Declared ahead and captured by reference, because the first observer is registered before the
  // second one's token exists.
  NotificationCenter::Token secondToken = 0;
  center.addObserver("n", [&](const Notification&) {
    ++first;
    // Works only because post() does not hold the centre's mutex while it runs a block. The first
    // post has already picked both observers, in order of registration, so the second stays silent
    // only through the check made just before its call.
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
  auto heard = std::make_shared<std::vector<std::string>>();
  auto listener = std::make_shared<Listener>(heard);
  center.addObserver("open", listener, &Listener::onPost);
  center.post("open", {{"url", "one"}});
  std::weak_ptr<Listener> weak = listener;
  listener.reset();
  // The listener is gone although its observer is still registered: the centre's block holds a
  // weak pointer only.
  EXPECT_TRUE(weak.expired()) << "the centre keeps its target alive";
  center.post("open", {{"url", "two"}});  // must not reach the dead target
  EXPECT_EQ(*heard, std::vector<std::string>{"one"});
}

TEST(NotificationCenter, AnObserverThatThrowsIsLoggedAndTheOthersStillHear) {
  platform::log::Capture capture;
  NotificationCenter center;
  std::vector<std::string> heard;
  center.addObserver("state", [&](const Notification&) { heard.push_back("first"); });
  center.addObserver("state", [](const Notification&) { throw std::runtime_error("the defaults cannot be written"); });
  // Registered after the one that throws, so its entry in the list proves that the post went on.
  center.addObserver("state", [&](const Notification&) { heard.push_back("third"); });
  EXPECT_NO_THROW(center.post("state"));
  EXPECT_EQ(heard, (std::vector<std::string>{"first", "third"}));
  EXPECT_TRUE(capture.contains("an observer of state threw: the defaults cannot be written"));
}

TEST(NotificationCenter, MainQueueObserverRunsOnMainWhenPostedFromAnotherThread) {
  // Started before the post, so that work put on the main queue has a thread to run it.
  dispatch::MainLoopThread mainLoop;
  NotificationCenter center;
  std::promise<bool> ranOnMain;
  center.addObserver("bg", [&](const Notification&) { ranOnMain.set_value(dispatch::isMainThread()); }, true);
  // Posting from the main thread would run the observer directly, without the queue. The join
  // waits only for the post, not for the observer, which is why the result comes through a
  // promise.
  std::thread([&] { center.post("bg"); }).join();
  auto future = ranOnMain.get_future();
  // The time limit turns a block that never runs into a failure; get() alone would wait forever.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_TRUE(future.get());
}
