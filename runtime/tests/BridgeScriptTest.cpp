// js/bridge.js and its relay (js/bridge-relay.js) in JavaScriptCore, wired to a real bridge the way
// the WebKitGTK host wires them: the relay's postMessage goes to Bridge::handleMessageText and
// answers are evaluated with scriptForAnswers. A small stand-in for the document carries the events
// between the two, as the top document does between their worlds.
#include "TestPlugins.h"

#include <runtime/Bridge.h>

#include <platform/Dispatch.h>

#include <jsc/jsc.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

namespace runtime {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

class BridgeScriptTest : public ::testing::Test {
 protected:
  BridgeScriptTest() : BridgeScriptTest(true) {}
  // Without `relayFirst` the relay is not loaded: a test loads it when it likes.
  explicit BridgeScriptTest(bool relayFirst) {
    bridge->registerPlugin(echo);
    bridge->loadPlugins();
    // The context lives and is used on main only, like the page of a real web view.
    onMain([this] {
      context = jsc_context_new();
      JSCValue* post = jsc_value_new_function(context, "postMessage", G_CALLBACK(&BridgeScriptTest::onPost), this,
                                              nullptr, G_TYPE_NONE, 1, JSC_TYPE_VALUE);
      jsc_context_set_value(context, "__post", post);
      g_object_unref(post);
    });
    evaluate("var window = globalThis; window.webkit = {messageHandlers: {halvio: {postMessage: __post}}};");
    evaluate(kDocument);
    bridge->setPageChannel([this](const std::vector<PageAnswer>& answers) { evaluateHere(Bridge::scriptForAnswers(answers)); });
    if (relayFirst) evaluate(bridgeRelayScript());
    evaluate(bridge->pluginHeadersScript());
    evaluate(bridgeScript());
    evaluate("var log = [];");
  }

  ~BridgeScriptTest() override {
    bridge->setPageChannel(nullptr);
    onMain([this] { g_clear_object(&context); });
  }

  // Events go to the listeners of their type, in order, and a listener that throws stops none of
  // the others; cancelable ones may be cancelled.
  static constexpr const char* kDocument = R"(
    var document = {readyState: 'loading', listeners: {},
      addEventListener: function (type, f) { (this.listeners[type] = this.listeners[type] || []).push(f); },
      dispatchEvent: function (e) {
        (this.listeners[e.type] || []).slice().forEach(function (f) { try { f(e); } catch (ignored) {} });
        return !e.defaultPrevented;
      }};
    function CustomEvent(type, init) {
      this.type = type;
      this.detail = init && init.detail;
      this.cancelable = !!(init && init.cancelable);
      this.defaultPrevented = false;
    }
    CustomEvent.prototype.preventDefault = function () { if (this.cancelable) this.defaultPrevented = true; };
  )";

  static void onPost(JSCValue* message, gpointer self) {
    char* text = jsc_value_is_string(message) ? jsc_value_to_string(message) : jsc_value_to_json(message, 0);
    if (text) static_cast<BridgeScriptTest*>(self)->bridge->handleMessageText(text);
    g_free(text);
  }

  static void onMain(const std::function<void()>& task) { platform::dispatch::mainQueue().sync(task); }

  // On main. Returns the value as JSON text, or the exception's message.
  std::string evaluateHere(const std::string& script) {
    JSCValue* value = jsc_context_evaluate(context, script.c_str(), static_cast<gssize>(script.size()));
    std::string result;
    if (JSCException* exception = jsc_context_get_exception(context)) {
      result = std::string("exception: ") + jsc_exception_get_message(exception);
      jsc_context_clear_exception(context);
    } else if (char* text = jsc_value_to_json(value, 0)) {
      result = text;
      g_free(text);
    }
    g_object_unref(value);
    return result;
  }

  std::string evaluate(const std::string& script) {
    std::string result;
    onMain([&] { result = evaluateHere(script); });
    EXPECT_EQ(result.rfind("exception:", 0), std::string::npos) << result << "\nin: " << script.substr(0, 200);
    return result;
  }

  // Waits until the page's log has at least `count` entries.
  json waitForLog(std::size_t count) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    json log;
    do {
      log = json::parse(evaluate("JSON.stringify(log)"));
      log = json::parse(log.get<std::string>());
      if (log.size() >= count) break;
      std::this_thread::sleep_for(5ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return log;
  }

  platform::dispatch::MainLoopThread mainLoop;
  std::shared_ptr<Bridge> bridge = Bridge::create();
  std::shared_ptr<testing::EchoPlugin> echo = std::make_shared<testing::EchoPlugin>();
  JSCContext* context = nullptr;
};

TEST_F(BridgeScriptTest, BuildsTheDeclaredPluginsAndMethods) {
  EXPECT_EQ(evaluate("typeof Halvio.Plugins.Echo.echo"), R"("function")");
  EXPECT_EQ(evaluate("typeof Halvio.Plugins.Echo.addListener"), R"("function")");
  EXPECT_EQ(evaluate("typeof Halvio.Plugins.Echo.nope"), R"("undefined")");
  EXPECT_EQ(evaluate("Halvio.isPluginAvailable('Echo') && !Halvio.isPluginAvailable('Nobody')"), "true");
  // Injecting the script again keeps the first bridge and its pending calls.
  evaluate("var first = Halvio;");
  evaluate(bridgeScript());
  EXPECT_EQ(evaluate("first === Halvio"), "true");
  // An answer for an id the page does not know is ignored.
  EXPECT_EQ(evaluate("Halvio.fromNative({callbackId: 'unknown', success: true}); 1"), "1");
}

TEST_F(BridgeScriptTest, PromiseAndCallbackMethodsRoundTrip) {
  evaluate(R"(
    Halvio.Plugins.Echo.echo({text: 'a\u2028b', n: 1.5, list: [1, null]})
      .then(function (r) { log.push(['echo', r]); });
    Halvio.Plugins.Echo.fail({}).catch(function (e) {
      log.push(['fail', e instanceof Error, e.message, e.code, e.cause, e.data]);
    });
    Halvio.Plugins.Echo.resolveTwice({}).then(function (r) { log.push(['twice', r.answer]); });
    var id = Halvio.Plugins.Echo.count({n: 3}, function (r, e) { log.push(['count', r.value]); });
    log.push(['id', typeof id]);
  )");
  auto log = waitForLog(7);
  ASSERT_EQ(log.size(), 7u) << log.dump();
  std::multiset<std::string> kinds;
  for (const auto& entry : log) kinds.insert(entry[0].get<std::string>());
  EXPECT_EQ(kinds.count("count"), 3u);
  EXPECT_EQ(kinds.count("twice"), 1u);
  for (const auto& entry : log) {
    if (entry[0] == "echo") {
      EXPECT_EQ(entry[1], json({{"text", "a\u2028b"}, {"n", 1.5}, {"list", {1, nullptr}}}));
    } else if (entry[0] == "fail") {
      EXPECT_EQ(entry, json({"fail", true, "It went wrong", "E_WRONG", "disk full",
                             {{"attempts", 2}, {"path", "/tmp/x"}}}));
    } else if (entry[0] == "twice") {
      EXPECT_EQ(entry[1], 1);
    } else if (entry[0] == "id") {
      EXPECT_EQ(entry[1], "string");
    }
  }
  std::vector<int> counts;
  for (const auto& entry : log)
    if (entry[0] == "count") counts.push_back(entry[1]);
  EXPECT_EQ(counts, (std::vector<int>{1, 2, 3}));
}

TEST_F(BridgeScriptTest, ListenersReceiveEventsUntilRemoved) {
  echo->notifyListeners("set", {{"bundle", "b1"}}, true);
  evaluate(R"(
    var handle = null;
    Halvio.Plugins.Echo.addListener('set', function (d) { log.push(['set', d.bundle]); });
    Halvio.Plugins.Echo.addListener('tick', function (d) { log.push(['tick', d.n]); })
      .then(function (h) { handle = h; });
    Halvio.Plugins.Echo.emit({eventName: 'tick', data: {n: 1}}).then(function () { log.push(['emitted']); });
  )");
  auto log = waitForLog(3);
  EXPECT_EQ(log, json({{"set", "b1"}, {"tick", 1}, {"emitted"}})) << log.dump();

  evaluate("handle.remove().then(function () { log.push(['removed']); });");
  waitForLog(4);
  echo->notifyListeners("tick", {{"n", 2}});
  evaluate("Halvio.Plugins.Echo.emit({eventName: 'set', data: {bundle: 'b2'}}).then(function () { log.push(['emitted']); });");
  log = waitForLog(6);
  EXPECT_EQ(log, json({{"set", "b1"}, {"tick", 1}, {"emitted"}, {"removed"}, {"set", "b2"}, {"emitted"}})) << log.dump();
}

// What the page cannot send is refused before it is posted, so every such call settles at once.
TEST_F(BridgeScriptTest, OptionsJsonCannotCarryAreRefusedOnThePageSide) {
  evaluate(R"(
    var cyclic = {}; cyclic.self = cyclic;
    var deep = {}; for (var i = 0; i < 100; i++) deep = {d: deep};
    var bad = ['"x"', '[1, 2]', '5', '{s: "a\ud800"}', '{k: {"\udc00": 1}}', '{f: function () {}}', 'cyclic',
               '{n: NaN}', '{when: new Date(0)}', 'deep', '{b: 10n}', '{y: Symbol("s")}', '{list: [1, undefined, 2n]}'];
    bad.forEach(function (source, n) {
      var options = eval('(' + source + ')');
      Halvio.Plugins.Echo.echo(options).then(function () { log.push([n, 'resolved']); },
                                             function (e) { log.push([n, e.code, e.message]); });
    });
    Halvio.Plugins.Echo.count(cyclic, function (r, e) { log.push(['count', e && e.code]); });
    // Undefined members are left out, as JSON does; a null prototype is still a plain object.
    Halvio.Plugins.Echo.echo({a: 1, gone: undefined}).then(function (r) { log.push(['fine', r]); });
  )");
  auto log = waitForLog(15);
  ASSERT_EQ(log.size(), 15u) << log.dump();
  for (const auto& entry : log) {
    if (entry[0] == "fine") {
      EXPECT_EQ(entry[1], json({{"a", 1}}));
    } else if (entry[0] == "count") {
      EXPECT_EQ(entry[1], "INVALID_OPTIONS");
    } else {
      EXPECT_EQ(entry[1], "INVALID_OPTIONS") << entry.dump();
      EXPECT_NE(entry[2].get<std::string>().find("refused"), std::string::npos) << entry.dump();
    }
  }
  EXPECT_EQ(echo->callCount(), 1);
}

// When the host answers a message itself (the reply of postMessage), the call settles with it:
// a refusal, a failed delivery, or the call's answer as JSON text.
TEST_F(BridgeScriptTest, AHostRefusalSettlesTheCall) {
  evaluate(R"(
    var posts = 0;
    window.webkit.messageHandlers.halvio.postMessage = function (text) {
      var m = JSON.parse(text);
      switch (++posts) {
        case 1: return Promise.resolve({success: false, error: {message: 'refused', code: 'FORBIDDEN'}});
        case 2: return Promise.reject(new Error('gone'));
        case 3: return Promise.resolve(JSON.stringify({callbackId: m.callbackId, success: true, data: {v: 'replied'}, keepAlive: false}));
        default: return Promise.resolve(JSON.stringify({callbackId: m.callbackId, success: false,
                                                        error: {message: 'no', code: 'E_NO'}, keepAlive: false}));
      }
    };
    Halvio.Plugins.Echo.echo({}).catch(function (e) { log.push([e.code, e.message]); });
    Halvio.Plugins.Echo.count({}, function (r, e) { log.push([e.code, e.message]); });
    Halvio.Plugins.Echo.echo({}).then(function (r) { log.push(['resolved', r.v]); });
    Halvio.Plugins.Echo.count({}, function (r, e) { log.push([e.code, e.message]); });
  )");
  auto log = waitForLog(4);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, json::array({json::array({"E_NO", "no"}), json::array({"FORBIDDEN", "refused"}),
                              json::array({"UNDELIVERED", "gone"}), json::array({"resolved", "replied"})}))
      << log.dump();
}

// The relay's world may start after the page's: calls made before the relay listens wait for it,
// and then go in the order they were made.
class BridgeScriptRelayLateTest : public BridgeScriptTest {
 protected:
  BridgeScriptRelayLateTest() : BridgeScriptTest(false) {}
};

TEST_F(BridgeScriptRelayLateTest, CallsMadeBeforeTheRelayListensGoOnceItDoes) {
  evaluate(R"(
    var posted = [], handler = window.webkit.messageHandlers.halvio, post = handler.postMessage;
    handler.postMessage = function (text) {
      var m = JSON.parse(text);
      posted.push(m.methodName + (m.options.text ? ' ' + m.options.text : ''));
      return post(text);
    };
    Halvio.Plugins.Echo.count({n: 2}, function (r, e) { log.push('count ' + r.value); });
    Halvio.Plugins.Echo.echo({text: 'first'}).then(function (r) { log.push('echo ' + r.text); });
  )");
  EXPECT_EQ(evaluate("posted.length + log.length"), "0");
  evaluate(bridgeRelayScript());
  evaluate("Halvio.Plugins.Echo.echo({text: 'after'}).then(function (r) { log.push('echo ' + r.text); });");
  auto log = waitForLog(4);
  EXPECT_EQ(json::parse(evaluate("posted")), json::parse(R"(["count", "echo first", "echo after"])"));
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, json::parse(R"(["count 1", "count 2", "echo after", "echo first"])")) << log.dump();
}

}  // namespace
}  // namespace runtime
