#include "TestPlugins.h"

#include <runtime/Bridge.h>
#include <runtime/HeadlessHost.h>

#include <platform/Dispatch.h>
#include <platform/Log.h>

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <thread>

namespace runtime {
namespace {

using nlohmann::json;
using testing::EchoPlugin;
using testing::NamedPlugin;
using namespace std::chrono_literals;

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    host.registerPlugin(echo);
    host.start();
  }

  // Every message the page received for one callback id.
  std::vector<json> messagesFor(const std::string& callbackId) const {
    std::vector<json> found;
    for (const auto& m : host.receivedMessages())
      if (m.value("callbackId", "") == callbackId) found.push_back(m);
    return found;
  }

  std::string lastCallbackId() const { return host.receivedMessages().back().value("callbackId", ""); }

  platform::dispatch::MainLoopThread mainLoop;
  std::shared_ptr<EchoPlugin> echo = std::make_shared<EchoPlugin>();
  HeadlessHost host;
};

TEST_F(BridgeTest, PromiseCallSettlesOnceAndLaterAnswersAreNotSent) {
  auto result = host.call("Echo", "resolveTwice");
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.data, json({{"answer", 1}}));
  EXPECT_FALSE(result.keepAlive);

  auto id = lastCallbackId();
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_EQ(messagesFor(id).size(), 1u);
}

TEST_F(BridgeTest, CallbackCallAnswersWhileKeptAliveThenStops) {
  auto stream = host.callStream("Echo", "count", {{"n", 3}});
  ASSERT_TRUE(stream.finished);
  ASSERT_EQ(stream.answers.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(stream.answers[i].success);
    EXPECT_EQ(stream.answers[i].data, json({{"value", i + 1}}));
    EXPECT_EQ(stream.answers[i].keepAlive, i < 2) << "answer " << i;
  }
  // The fourth answer, made after keep-alive went off, never reaches the page.
  auto id = lastCallbackId();
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_EQ(messagesFor(id).size(), 3u);
}

TEST_F(BridgeTest, RejectCarriesMessageCodeUnderlyingErrorAndData) {
  auto result = host.call("Echo", "fail");
  EXPECT_FALSE(result.success);
  EXPECT_FALSE(result.timedOut);
  EXPECT_EQ(result.errorMessage, "It went wrong");
  EXPECT_EQ(result.code, "E_WRONG");
  EXPECT_EQ(result.underlyingError, "disk full");
  EXPECT_EQ(result.errorData, json({{"path", "/tmp/x"}, {"attempts", 2}}));
}

TEST_F(BridgeTest, PlainResolveSendsNoData) {
  auto result = host.call("Echo", "emit", {{"eventName", "nobody"}});
  ASSERT_TRUE(result.success);
  EXPECT_TRUE(result.data.is_null());
  EXPECT_FALSE(host.receivedMessages().back().contains("data"));
}

TEST_F(BridgeTest, UnknownMethodAndUnknownPluginAreRejectedWithCodes) {
  struct Case {
    std::string plugin, method, code;
  };
  for (const auto& c : {Case{"Echo", "noSuchMethod", "UNIMPLEMENTED"}, Case{"Nobody", "echo", "UNAVAILABLE"},
                        Case{"Nobody", "addListener", "UNAVAILABLE"}}) {
    auto result = host.call(c.plugin, c.method);
    EXPECT_FALSE(result.success) << c.plugin << "." << c.method;
    EXPECT_EQ(result.code, c.code) << c.plugin << "." << c.method;
    EXPECT_NE(result.errorMessage.find(c.code == "UNAVAILABLE" ? c.plugin : c.method), std::string::npos)
        << result.errorMessage;
  }
}

// A method that throws, and work it handed to another queue that throws: each call is answered
// with the exception's text and the code "EXCEPTION", and the line in the log names it.
TEST_F(BridgeTest, ThrowingMethodRejectsInsteadOfCrashing) {
  struct Case {
    const char* method;
    const char* text;
    const char* logged;
  };
  const Case cases[] = {{"throws", "boom", "the method throws of the plugin Echo threw: boom"},
                        {"throwsLater", "the file went away", "the work of a call of throwsLater threw: the file went away"}};
  for (const auto& c : cases) {
    platform::log::Capture capture;
    auto result = host.call("Echo", c.method);
    EXPECT_FALSE(result.success) << c.method;
    EXPECT_EQ(result.code, "EXCEPTION") << c.method;
    EXPECT_EQ(result.errorMessage, c.text) << c.method;
    EXPECT_TRUE(capture.contains(c.logged)) << c.method;
  }
  EXPECT_TRUE(host.call("Echo", "echo").success) << "the plugin still answers";
}

TEST_F(BridgeTest, OptionsArriveUnchanged) {
  json options = {{"text", "a\u2028b"}, {"n", 1.5}, {"list", {1, "two", nullptr}}, {"nested", {{"ok", true}}}};
  auto result = host.call("Echo", "echo", options);
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.data, options);
}

TEST_F(BridgeTest, PluginMethodsRunOffTheMainThread) {
  auto result = host.call("Echo", "whereAmI");
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.data["main"], false);
}

TEST_F(BridgeTest, SavedCallIsFoundByIdAndGoneAfterRelease) {
  auto result = host.call("Echo", "save");
  ASSERT_TRUE(result.success);
  EXPECT_EQ(result.data, json({{"saved", true}}));
  EXPECT_EQ(host.bridge()->savedCall(lastCallbackId()), nullptr);

  auto call = PluginCall::make("kept", "m", json::object(), nullptr, nullptr);
  host.bridge()->saveCall(call);
  EXPECT_EQ(host.bridge()->savedCall("kept"), call);
  host.bridge()->releaseCall(call);
  EXPECT_EQ(host.bridge()->savedCall("kept"), nullptr);
}

TEST_F(BridgeTest, LoadRunsOncePerPlugin) {
  host.bridge()->loadPlugins();
  EXPECT_EQ(echo->loads.load(), 1);

  // A plugin registered after loading is loaded at once, and still only once.
  auto late = std::make_shared<NamedPlugin>("Late");
  host.registerPlugin(late);
  EXPECT_EQ(late->loads.load(), 1);
  host.bridge()->loadPlugins();
  EXPECT_EQ(late->loads.load(), 1);
  EXPECT_EQ(echo->loads.load(), 1);
}

TEST_F(BridgeTest, RegisteringTheSameNameTwiceIsRefused) {
  EXPECT_THROW(host.registerPlugin(std::make_shared<EchoPlugin>()), std::invalid_argument);
  EXPECT_THROW(host.registerPlugin(echo), std::invalid_argument);
  EXPECT_EQ(host.bridge()->plugin("Echo"), echo);
  EXPECT_EQ(host.bridge()->pluginWithName("Nobody"), nullptr);
}

TEST_F(BridgeTest, RetainedEventReachesTheFirstLaterListenerOnly) {
  echo->notifyListeners("set", {{"bundle", "b1"}}, true);
  echo->notifyListeners("set", {{"bundle", "b2"}}, true);  // the latest replaces the earlier one

  auto first = host.addListener("Echo", "set");
  ASSERT_TRUE(first->waitForEvents(1));
  auto second = host.addListener("Echo", "set");
  ASSERT_TRUE(host.waitUntilIdle("Echo"));

  EXPECT_EQ(first->events(), std::vector<json>({{{"bundle", "b2"}}}));
  EXPECT_TRUE(second->events().empty());
}

TEST_F(BridgeTest, PlainEventWithoutListenerIsDropped) {
  echo->notifyListeners("tick", {{"n", 1}});
  auto listener = host.addListener("Echo", "tick");
  echo->notifyListeners("tick", {{"n", 2}});
  ASSERT_TRUE(listener->waitForEvents(1));
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_EQ(listener->events(), std::vector<json>({{{"n", 2}}}));
}

TEST_F(BridgeTest, RemovedListenerHearsNothingMore) {
  auto kept = host.addListener("Echo", "tick");
  auto removed = host.addListener("Echo", "tick");
  echo->notifyListeners("tick", {{"n", 1}});
  ASSERT_TRUE(removed->waitForEvents(1));
  EXPECT_TRUE(removed->remove().success);
  echo->notifyListeners("tick", {{"n", 2}});
  ASSERT_TRUE(kept->waitForEvents(2));
  ASSERT_TRUE(host.waitUntilIdle("Echo"));

  EXPECT_EQ(removed->events().size(), 1u);
  EXPECT_EQ(messagesFor(removed->callbackId()).size(), 1u);
  EXPECT_TRUE(echo->hasListeners("tick"));

  EXPECT_TRUE(host.call("Echo", "removeAllListeners").success);
  EXPECT_FALSE(echo->hasListeners("tick"));
  // With nobody listening, a retained event waits again.
  echo->notifyListeners("tick", {{"n", 3}}, true);
  auto later = host.addListener("Echo", "tick");
  ASSERT_TRUE(later->waitForEvents(1));
  EXPECT_EQ(later->events().front(), json({{"n", 3}}));
}

TEST_F(BridgeTest, EventsFromSeveralThreadsKeepTheirOrderForEveryListener) {
  auto a = host.addListener("Echo", "tick");
  auto b = host.addListener("Echo", "tick");
  constexpr int kThreads = 4;
  constexpr int kEvents = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([this, t] {
        for (int i = 0; i < kEvents; ++i) echo->notifyListeners("tick", {{"thread", t}, {"seq", i}});
      });
    }
  }
  ASSERT_TRUE(a->waitForEvents(kThreads * kEvents));
  ASSERT_TRUE(b->waitForEvents(kThreads * kEvents));

  auto eventsA = a->events();
  EXPECT_EQ(eventsA, b->events()) << "both listeners see one order";
  std::map<int, int> next;
  for (const auto& e : eventsA) {
    int t = e["thread"], seq = e["seq"];
    EXPECT_EQ(seq, next[t]) << "thread " << t;
    next[t] = seq + 1;
  }
}

// Hostile messages as any frame could post them: each one with a usable callback id is answered
// with an error and a code, none reaches a plugin, and each leaves its reason in the log.
TEST_F(BridgeTest, HostilePageMessagesAreRefusedAndSettled) {
  platform::log::Capture capture;
  const json base = {{"type", "call"}, {"callbackId", "id"}, {"pluginId", "Echo"}, {"methodName", "echo"}};
  auto with = [&](const char* key, json value) {
    auto m = base;
    m[key] = std::move(value);
    return m;
  };
  auto without = [&](const char* key) {
    auto m = base;
    m.erase(key);
    return m;
  };
  json deep = json::object();
  for (int i = 0; i < 100; ++i) deep = json{{"d", deep}};
  struct Case {
    json message;
    const char* code;    // null: no usable callback id, so nothing can be answered
    const char* reason;  // in the log line
  };
  const Case cases[] = {
      {json::array({1, 2}), nullptr, "is an array"},
      {"call", nullptr, "is a text"},
      {nullptr, nullptr, "is null"},
      {json::object(), nullptr, "\"type\" is missing"},
      {with("type", "answer"), kInvalidMessageCode, "\"type\" is not \"call\""},
      {with("type", 1), kInvalidMessageCode, "\"type\" is a number"},
      {without("callbackId"), nullptr, "\"callbackId\" is missing"},
      {with("callbackId", 7), nullptr, "\"callbackId\" is a number"},
      {with("callbackId", 1e308), nullptr, "\"callbackId\" is a number"},
      {with("callbackId", json::object()), nullptr, "\"callbackId\" is an object"},
      {with("callbackId", ""), nullptr, "\"callbackId\" is empty"},
      {with("callbackId", std::string(100000, 'x')), nullptr, "\"callbackId\" is longer than 256"},
      {with("pluginId", json::object()), kInvalidMessageCode, "\"pluginId\" is an object"},
      {with("pluginId", nullptr), kInvalidMessageCode, "\"pluginId\" is null"},
      {with("pluginId", std::string(300, 'E')), kInvalidMessageCode, "\"pluginId\" is longer than 256"},
      {without("methodName"), kInvalidMessageCode, "\"methodName\" is missing"},
      {with("methodName", true), kInvalidMessageCode, "\"methodName\" is a boolean"},
      {with("options", json::array()), kInvalidOptionsCode, "\"options\" is an array"},
      {with("options", "x"), kInvalidOptionsCode, "\"options\" is a text"},
      {with("options", 5), kInvalidOptionsCode, "\"options\" is a number"},
      {with("options", deep), kInvalidMessageCode, "nests deeper than 64"},
  };
  int answered = 0;
  for (const auto& c : cases) {
    auto message = c.message;
    if (message.is_object() && message.contains("callbackId") && c.code)
      message["callbackId"] = "id" + std::to_string(answered++);
    capture.clear();
    host.sendRawMessage(message);
    ASSERT_TRUE(host.waitUntilIdle("Echo"));
    // A refusal like the one before it is counted, and its line comes when the second is over.
    EXPECT_TRUE(capture.waitFor(c.reason, 3s)) << c.reason << " in " << json(capture.messages()).dump();
  }
  for (int i = 0; i < answered; ++i) {
    auto answers = messagesFor("id" + std::to_string(i));
    ASSERT_EQ(answers.size(), 1u) << i;
    EXPECT_EQ(answers[0]["success"], false);
    EXPECT_FALSE(answers[0]["error"]["code"].get<std::string>().empty());
  }
  EXPECT_EQ(host.receivedMessages().size(), static_cast<std::size_t>(answered));
  EXPECT_EQ(echo->callCount(), 0);  // the table calls only "echo"

  // Text that is not JSON, is not UTF-8, holds a lone surrogate or nests without end.
  const std::string texts[] = {"", "{", "not json", "\xff\xfe", R"({"type":"call","callbackId":"\ud800"})",
                               std::string(1000000, '[')};
  for (const auto& text : texts) host.bridge()->handleMessageText(text);
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_EQ(host.receivedMessages().size(), static_cast<std::size_t>(answered));

  // Missing or null options are fine: they read as an empty object.
  host.sendRawMessage(with("options", nullptr));
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_EQ(messagesFor("id").at(0)["data"], json::object());
  EXPECT_TRUE(host.call("Echo", "echo", {{"still", "working"}}).success);
}

TEST_F(BridgeTest, SyntheticCallReachesAnotherPluginsMethod) {
  auto target = host.bridge()->plugin("Echo");
  ASSERT_NE(target, nullptr);
  ASSERT_TRUE(target->hasMethod("echo"));
  EXPECT_FALSE(target->hasMethod("show"));

  platform::dispatch::Semaphore done;
  json received;
  CallError error;
  auto call = PluginCall::make(
      "autoShow", "echo", {{"x", 1}}, [&](const json& data) { received = data; done.signal(); },
      [&](const CallError& e) { error = e; done.signal(); });
  target->callQueue()->async([target, call] { target->invoke(call); });
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_EQ(received, json({{"x", 1}}));

  auto missing = PluginCall::make("autoHide", "hide", json::object(), nullptr, [&](const CallError& e) {
    error = e;
    done.signal();
  });
  target->invoke(missing);
  ASSERT_TRUE(done.waitFor(5s));
  EXPECT_EQ(error.code, "UNIMPLEMENTED");
}

TEST_F(BridgeTest, ServerBasePathGoesThroughTheViewController) {
  std::vector<std::string> heard;
  host.bridge()->setServerBasePathListener([&](const std::string& path) { heard.push_back(path); });
  auto controller = host.bridge()->viewController();
  ASSERT_EQ(controller, host.viewController());
  ASSERT_EQ(host.bridge()->webView(), host.webView());

  controller->setServerBasePathWithPath("/data/bundles/b1");
  EXPECT_EQ(host.bridge()->serverBasePath(), "/data/bundles/b1");
  EXPECT_EQ(host.webView()->reloadCount(), 1);
  EXPECT_EQ(host.viewController()->serverBasePathCalls(), std::vector<std::string>{"/data/bundles/b1"});

  // The bridge alone stores the folder and tells the host, but does not reload.
  host.bridge()->setServerBasePath("/data/public");
  EXPECT_EQ(host.bridge()->serverBasePath(), "/data/public");
  EXPECT_EQ(host.webView()->reloadCount(), 1);
  EXPECT_EQ(heard, (std::vector<std::string>{"/data/bundles/b1", "/data/public"}));
}

TEST_F(BridgeTest, AnswersReachThePageChannelOnMainInOrder) {
  auto bridge = Bridge::create();
  auto plugin = std::make_shared<EchoPlugin>();
  bridge->registerPlugin(plugin);
  std::mutex mutex;
  std::vector<std::string> texts;
  bool allOnMain = true;
  platform::dispatch::Semaphore got;
  bridge->setPageChannel([&](const std::vector<PageAnswer>& answers) {
    std::lock_guard lock(mutex);
    allOnMain = allOnMain && platform::dispatch::isMainThread();
    for (const auto& answer : answers) {
      texts.push_back(answer.json);
      got.signal();
    }
  });
  for (int i = 0; i < 20; ++i) {
    bridge->handleMessage({{"type", "call"}, {"callbackId", std::to_string(i)}, {"pluginId", "Echo"},
                           {"methodName", "echo"}, {"options", {{"i", i}}}});
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(got.waitFor(5s));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(allOnMain);
  for (int i = 0; i < 20; ++i) {
    auto message = json::parse(texts[i]);
    EXPECT_EQ(message["callbackId"], std::to_string(i));
    EXPECT_EQ(message["pluginId"], "Echo");
    EXPECT_EQ(message["methodName"], "echo");
    EXPECT_EQ(message["data"]["i"], i);
  }
}

// A bridge whose page channel records each batch it is handed.
struct BatchRecorder {
  std::shared_ptr<Bridge> bridge = Bridge::create();
  std::shared_ptr<EchoPlugin> echo = std::make_shared<EchoPlugin>();
  std::mutex mutex;
  std::vector<std::vector<json>> batches;
  std::vector<std::string> texts;

  BatchRecorder() {
    bridge->registerPlugin(echo);
    bridge->setPageChannel([this](const std::vector<PageAnswer>& answers) {
      std::vector<json> batch;
      for (const auto& answer : answers) batch.push_back(json::parse(answer.json));
      std::lock_guard lock(mutex);
      batches.push_back(std::move(batch));
      for (const auto& answer : answers) texts.push_back(answer.json);
    });
  }
  ~BatchRecorder() { bridge->setPageChannel(nullptr); }

  void call(const std::string& callbackId, const std::string& method, json options = json::object()) {
    bridge->handleMessage({{"type", "call"}, {"callbackId", callbackId}, {"pluginId", "Echo"},
                           {"methodName", method}, {"options", std::move(options)}});
  }
  // Every answer delivered so far, in order.
  std::vector<json> answers() {
    std::lock_guard lock(mutex);
    std::vector<json> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
  // Waits until the plugin has run everything sent so far and main has delivered its answers.
  bool settle() {
    platform::dispatch::Semaphore done;
    echo->callQueue()->async([&] { platform::dispatch::mainQueue().async([&] { done.signal(); }); });
    return done.waitFor(5s);
  }
};

// Holds the main queue until released, so that answers pile up as they do behind a busy page. The
// task holding main shares the semaphores, which it may still touch once released.
struct MainHeldUp {
  struct Signals {
    platform::dispatch::Semaphore release, holding;
  };
  std::shared_ptr<Signals> signals = std::make_shared<Signals>();
  MainHeldUp() {
    platform::dispatch::mainQueue().async([signals = signals] {
      signals->holding.signal();
      signals->release.wait();
    });
    signals->holding.wait();
  }
  ~MainHeldUp() { signals->release.signal(); }
};

// Answers are written in one pass of their own: the page must read the same values as from
// nlohmann's text, bad UTF-8 replaced, and never a raw line separator.
TEST_F(BridgeTest, AnswerTextCarriesEveryKindOfValue) {
  BatchRecorder page;
  const json values[] = {
      "plain Base64+/= text", "quote \" and back\\slash", std::string("\x01\x1f\x7f tab\t nl\n", 13),
      "é ü 中 😀", "a\u2028b\u2029c", "bad \xff\xfe utf-8 \xc3", "", 0, -7, 1.5, 1e300, -0.25,
      std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), true, nullptr,
      json::array({1, "two", json::object()}), json{{"nested", {{"k\u2028ey", {1, 2}}}}, {"", 0}}};
  for (std::size_t i = 0; i < std::size(values); ++i) page.call(std::to_string(i), "echo", {{"v", values[i]}});
  ASSERT_TRUE(page.settle());
  auto answers = page.answers();
  ASSERT_EQ(answers.size(), std::size(values));
  for (std::size_t i = 0; i < std::size(values); ++i) {
    json expected = json::parse(json(values[i]).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(answers[i]["data"]["v"], expected) << i;
  }
  std::lock_guard lock(page.mutex);
  for (const auto& text : page.texts) {
    EXPECT_EQ(text.find("\xE2\x80\xA8"), std::string::npos) << text;
    EXPECT_EQ(text.find("\xE2\x80\xA9"), std::string::npos) << text;
  }
}

TEST_F(BridgeTest, AnswersMadeWhileMainIsBusyReachThePageInOneBatchInOrder) {
  BatchRecorder page;
  {
    MainHeldUp busy;
    for (int i = 0; i < 50; ++i) page.call(std::to_string(i), "echo", {{"i", i}});
    platform::dispatch::Semaphore ran;
    page.echo->callQueue()->async([&] { ran.signal(); });
    ASSERT_TRUE(ran.waitFor(5s));  // every answer has been made
  }
  ASSERT_TRUE(page.settle());
  std::lock_guard lock(page.mutex);
  ASSERT_EQ(page.batches.size(), 1u);
  ASSERT_EQ(page.batches[0].size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(page.batches[0][i]["callbackId"], std::to_string(i));
}

// Answers to a document that has gone never reach the page: those made after it went, and those
// made before and not yet delivered. Its listeners go with it; the new document's calls work.
TEST_F(BridgeTest, AnswersForADocumentThatHasGoneAreDropped) {
  BatchRecorder page;
  page.call("parked", "park");
  page.call("listener", "addListener", {{"eventName", "tick"}});
  page.call("counted", "count", {{"n", 3}});
  ASSERT_TRUE(page.settle());
  ASSERT_EQ(page.answers().size(), 3u);  // the count's three answers
  ASSERT_EQ(page.echo->parkedCount(), 1u);
  {
    MainHeldUp busy;
    page.echo->notifyListeners("tick", {{"n", 1}});  // made, not delivered yet
    page.bridge->beginDocument();
  }
  page.echo->answerParked();
  page.echo->notifyListeners("tick", {{"n", 2}});
  page.call("fresh", "echo", {{"new", true}});
  ASSERT_TRUE(page.settle());
  auto answers = page.answers();
  ASSERT_EQ(answers.size(), 4u) << json(answers).dump();
  EXPECT_EQ(answers[3]["callbackId"], "fresh");
  EXPECT_FALSE(page.echo->hasListeners("tick"));
}

// With a reply offered, a call's only answer goes back with it and nowhere else; a call with more
// answers gets an empty reply, and so does one whose answer was made before its document went. What
// was made before an answer that goes with its reply reaches the page before it.
TEST_F(BridgeTest, ACallsOnlyAnswerGoesWithItsReply) {
  BatchRecorder page;
  std::mutex mutex;
  // "page <callbackId>" for each answer through the page channel, "reply <callbackId> <what>" for
  // each reply.
  std::vector<std::string> log;
  page.bridge->setPageChannel([&](const std::vector<PageAnswer>& answers) {
    std::lock_guard lock(mutex);
    for (const auto& answer : answers) log.push_back("page " + json::parse(answer.json)["callbackId"].get<std::string>());
  });
  bool repliesOnMain = true;
  auto call = [&](const std::string& callbackId, const std::string& method, json options = json::object()) {
    auto refusal = page.bridge->receiveMessage(
        {{"type", "call"}, {"callbackId", callbackId}, {"pluginId", "Echo"}, {"methodName", method}, {"options", options}},
        [&, callbackId](const std::string* text) {
          std::string what = !text ? "null" : json::parse(*text).value("success", false) ? "success" : "failure";
          std::lock_guard lock(mutex);
          repliesOnMain = repliesOnMain && platform::dispatch::isMainThread();
          log.push_back("reply " + callbackId + " " + what);
        });
    EXPECT_FALSE(refusal.has_value()) << callbackId;
  };
  auto taken = [&] {
    std::lock_guard lock(mutex);
    return std::exchange(log, {});
  };
  // Calls made while main is held up, answered before it goes on: delivered in one turn, after
  // `then` has run.
  auto inOneTurn = [&](const std::function<void()>& calls, const std::function<void()>& then = [] {}) {
    MainHeldUp busy;
    calls();
    platform::dispatch::Semaphore ran;
    page.echo->callQueue()->async([&] { ran.signal(); });
    ASSERT_TRUE(ran.waitFor(5s));
    then();
  };

  call("echoed", "echo");
  call("failed", "fail");
  call("counted", "count", {{"n", 2}});
  call("listener", "addListener", {{"eventName", "tick"}});  // no answer yet
  ASSERT_TRUE(page.settle());
  EXPECT_EQ(taken(), (std::vector<std::string>{"reply echoed success", "reply failed failure", "reply counted null",
                                               "page counted", "page counted"}));
  // emit tells the listener, then answers.
  inOneTurn([&] { call("emitted", "emit", {{"eventName", "tick"}}); });
  ASSERT_TRUE(page.settle());
  EXPECT_EQ(taken(), (std::vector<std::string>{"reply listener null", "page listener", "reply emitted success"}));

  // The document goes: an answer made before and delivered after leaves its reply empty, one made
  // after is not even handed over; the next document's calls work.
  call("parked", "park");
  ASSERT_TRUE(page.settle());
  inOneTurn([&] { call("late", "echo"); }, [&] { page.bridge->beginDocument(); });
  page.echo->answerParked();
  ASSERT_TRUE(page.settle());
  EXPECT_EQ(taken(), (std::vector<std::string>{"reply late null"}));
  call("fresh", "echo");
  ASSERT_TRUE(page.settle());
  EXPECT_EQ(taken(), (std::vector<std::string>{"reply fresh success"}));
  std::lock_guard lock(mutex);
  EXPECT_TRUE(repliesOnMain);
}

TEST_F(BridgeTest, CallsInFlightAreBoundedPerDocument) {
  BatchRecorder page;
  for (std::size_t i = 0; i < Bridge::kMaxCallsInFlight; ++i) page.call("p" + std::to_string(i), "park");
  page.call("over", "echo");
  ASSERT_TRUE(page.settle());
  auto answers = page.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["callbackId"], "over");
  EXPECT_EQ(answers[0]["error"]["code"], kTooManyCallsCode);
  EXPECT_NE(answers[0]["error"]["message"].get<std::string>().find("calls waiting for their answers"), std::string::npos)
      << answers[0].dump();
  EXPECT_EQ(page.echo->callCount(), 0);

  // A call that has made its last answer gives its place back.
  page.echo->answerParked();
  page.call("after", "echo");
  ASSERT_TRUE(page.settle());
  EXPECT_EQ(page.answers().back()["callbackId"], "after");
  EXPECT_EQ(page.answers().back()["success"], true);

  // So does a call that is let go unanswered, and a new document starts with none.
  for (std::size_t i = 0; i < Bridge::kMaxCallsInFlight; ++i) page.call("q" + std::to_string(i), "park");
  page.bridge->beginDocument();
  page.call("fresh", "echo");
  ASSERT_TRUE(page.settle());
  EXPECT_EQ(page.answers().back()["callbackId"], "fresh");
  EXPECT_EQ(page.answers().back()["success"], true);
}

// Large calls waiting at once are bounded by the bytes their messages hold in all, not only one by
// one: past the total a call is refused, a small one still fits, and the bytes come back with the
// answers, also through the text route.
TEST_F(BridgeTest, CallsInFlightAreBoundedInBytesPerDocument) {
  BatchRecorder page;
  const json fourMiB = {{"s", std::string(4 * 1024 * 1024, 'x')}};
  const std::size_t fit = Bridge::kMaxBytesInFlight / (4 * 1024 * 1024) - 1;  // each message is a little over 4 MiB
  for (std::size_t i = 0; i < fit; ++i) page.call("p" + std::to_string(i), "park", fourMiB);
  page.call("over", "park", fourMiB);
  page.call("small", "echo");
  ASSERT_TRUE(page.settle());
  auto answers = page.answers();
  ASSERT_EQ(answers.size(), 2u) << json(answers).dump();
  EXPECT_EQ(answers[0]["callbackId"], "over");
  EXPECT_EQ(answers[0]["error"]["code"], kTooManyBytesCode);
  EXPECT_EQ(answers[0]["error"]["message"],
            "The bridge refused the call: the page's calls waiting for their answers would hold more than 64 MiB");
  EXPECT_EQ(answers[1]["callbackId"], "small");
  EXPECT_EQ(answers[1]["success"], true);

  page.echo->answerParked();
  ASSERT_TRUE(page.settle());
  std::string text = R"({"type":"call","callbackId":"text","pluginId":"Echo","methodName":"park","options":{"s":")";
  text.append(PageMessage::kMaxMessageBytes - 200, 'y');
  text += "\"}}";
  for (int i = 0; i < 4; ++i) page.bridge->handleMessageText(text);
  page.bridge->handleMessageText(text);  // the fifth would hold more than the total
  ASSERT_TRUE(page.settle());
  answers = page.answers();
  ASSERT_EQ(answers.size(), fit + 3) << answers.back().dump();
  EXPECT_EQ(answers.back()["error"]["code"], kTooManyBytesCode);
  EXPECT_EQ(page.echo->parkedCount(), 4u);
}

// The size is checked first: text above the limit is refused as too large even when it is not
// JSON at all, so no parse ever starts on it.
TEST_F(BridgeTest, MessagesAboveTheSizeLimitAreRefusedBeforeTheyAreParsed) {
  platform::log::Capture capture;
  std::string big = R"({"type":"call","callbackId":"big","pluginId":"Echo","methodName":"echo","options":{"s":")";
  big.append(PageMessage::kMaxMessageBytes, 'x');
  big += "\"}}";
  host.bridge()->handleMessageText(big);
  host.bridge()->handleMessageText(std::string(PageMessage::kMaxMessageBytes + 1, '{'));
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_TRUE(host.receivedMessages().empty());
  EXPECT_EQ(echo->callCount(), 0);
  EXPECT_TRUE(capture.waitFor(std::string("(") + kMessageTooLargeCode + "): the message is longer than 16 MiB", 3s))
      << json(capture.messages()).dump();
  EXPECT_FALSE(capture.contains("not JSON"));
  EXPECT_FALSE(capture.contains("nests deeper"));

  // Just below the limit the call goes through.
  big.resize(PageMessage::kMaxMessageBytes - 3);
  big += "\"}}";
  host.bridge()->handleMessageText(big);
  ASSERT_TRUE(host.waitUntilIdle("Echo"));
  EXPECT_EQ(echo->callCount(), 1);
}

TEST_F(BridgeTest, RepeatedRefusalsAreLoggedOncePerSecondWithACount) {
  platform::log::Capture capture;
  const json noType = {{"callbackId", "x"}, {"pluginId", "Echo"}, {"methodName", "echo"}};
  const json noPlugin = {{"type", "call"}, {"callbackId", "y"}, {"methodName", "echo"}};
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5000; ++i) host.sendRawMessage(noType);
  for (int i = 0; i < 3000; ++i) host.sendRawMessage(noPlugin);
  // Each kind: its first refusal at once, then one line per second with the count of that second;
  // however many seconds the sending took, the counts add up to every refusal after the first.
  std::vector<std::string> lines;
  auto counted = [&](const std::string& reason) {
    long first = 0, more = 0;
    for (const auto& m : lines) {
      if (!m.ends_with(reason)) continue;
      if (m.starts_with("Refused a page message (INVALID_MESSAGE)")) ++first;
      else if (m.starts_with("Refused ")) more += std::stol(m.substr(8));
    }
    return std::pair{first, more};
  };
  auto allCounted = [&] {
    lines.clear();
    for (const auto& m : capture.messages())
      if (m.find("Refused") != std::string::npos) lines.push_back(m);
    return counted("\"type\" is missing") == std::pair{1L, 4999L} &&
           counted("\"pluginId\" is missing") == std::pair{1L, 2999L};
  };
  for (auto deadline = start + 60s; !allCounted() && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(allCounted()) << json(lines).dump();
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(lines.size(), 2 * (2 + static_cast<std::size_t>(seconds))) << json(lines).dump();
}

TEST_F(BridgeTest, PluginReadsItsSectionOfTheInstanceConfiguration) {
  HeadlessHost configured(InstanceConfiguration(json{
      {"appId", "com.example.app"},
      {"server", {{"url", "http://127.0.0.1:8080"}}},
      {"plugins", {{"Echo", {{"autoUpdate", false}, {"Logger", {{"level", "debug"}}}}}}}}));
  auto plugin = std::make_shared<EchoPlugin>();
  EXPECT_TRUE(plugin->getConfig().isEmpty());
  configured.registerPlugin(plugin);
  auto config = plugin->getConfig();
  EXPECT_FALSE(config.getBoolean("autoUpdate", true));
  EXPECT_EQ(config.getString("Logger.level"), "debug");

  auto descriptor = configured.viewController()->instanceDescriptor();
  EXPECT_EQ(descriptor.serverURL, "http://127.0.0.1:8080");
  EXPECT_EQ(descriptor.legacyConfig["appId"], "com.example.app");
}

TEST_F(BridgeTest, PluginHeadersDescribeEveryMethod) {
  auto script = host.bridge()->pluginHeadersScript();
  const std::string prefix = "window.HalvioPluginHeaders = ";
  ASSERT_EQ(script.rfind(prefix, 0), 0u) << script;
  ASSERT_EQ(script.back(), ';');
  auto headers = json::parse(script.substr(prefix.size(), script.size() - prefix.size() - 1));
  ASSERT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers[0]["name"], "Echo");
  std::map<std::string, std::string> methods;
  for (const auto& m : headers[0]["methods"]) methods[m["name"]] = m["rtype"];
  EXPECT_EQ(methods.size(), echo->pluginMethods().size());
  EXPECT_EQ(methods["echo"], "promise");
  EXPECT_EQ(methods["count"], "callback");
  EXPECT_EQ(methods.count("addListener"), 0u) << "the page script adds the listener methods itself";
}

TEST_F(BridgeTest, AnswerScriptEscapesLineSeparators) {
  auto script = Bridge::scriptForAnswer(json({{"data", "a\u2028b\u2029c"}}).dump(-1, ' ', false));
  EXPECT_EQ(script, R"(window.Halvio.fromNative({"data":"a\u2028b\u2029c"});)");
  EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
}

}  // namespace
}  // namespace runtime
