// The bridge in a real WebKitGTK window (run under Xvfb).
#include "runtime/Bridge.h"
#include "runtime/PluginRegistry.h"
#include "runtime/webkit/ExternalURLOpener.h"
#include "runtime/webkit/SplashScreenPlugin.h"
#include "runtime/webkit/WebKitBridgeViewController.h"
#include "runtime/webkit/testing/PageTesting.h"

#include <platform/Container.h>

#include <platform/Dispatch.h>
#include <platform/StartupError.h>

#include <platform/testing/TempDir.h>

#include <platform/Log.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::webkit::WebKitBridgeViewController;

namespace {

class EchoPlugin : public runtime::Plugin {
 public:
  EchoPlugin() : Plugin("EchoPlugin", "Echo") {}
  static inline std::atomic<int> calls{0};

  std::size_t parkedCount() const {
    std::lock_guard lock(parkedMutex_);
    return parked_.size();
  }
  // Answers every parked call with {"parked": true}, then lets them go.
  void answerParked() {
    std::vector<CallPtr> calls;
    {
      std::lock_guard lock(parkedMutex_);
      calls.swap(parked_);
    }
    for (const auto& call : calls) call->resolve({{"parked", true}});
  }

 protected:
  MethodTable methodTable() const override {
    return {method("echo", &EchoPlugin::echo), method("fail", &EchoPlugin::fail), method("park", &EchoPlugin::park),
            method("progress", &EchoPlugin::progress)};
  }

 private:
  void echo(const CallPtr& call) {
    ++calls;
    call->resolve({{"value", call->getString("value", "")},
                   {"onMain", platform::dispatch::isMainThread()},
                   {"greeting", getConfig().getString("greeting", "none").value_or("none")}});
  }
  void fail(const CallPtr& call) { call->reject("it failed", "E_FAIL", std::nullopt, {{"why", 1}}); }
  // Tells the "tick" listeners {"n": 1} .. {"n": count}, then answers, a pause of `pauseMs` before
  // the answer.
  void progress(const CallPtr& call) {
    auto count = call->getInt("count", 0);
    for (std::int64_t n = 1; n <= count; ++n) notifyListeners("tick", {{"n", n}});
    std::this_thread::sleep_for(std::chrono::milliseconds(call->getInt("pauseMs", 0)));
    call->resolve({{"ticks", count}});
  }
  // Keeps the call unanswered until answerParked.
  void park(const CallPtr& call) {
    std::lock_guard lock(parkedMutex_);
    parked_.push_back(call);
  }

  mutable std::mutex parkedMutex_;
  std::vector<CallPtr> parked_;
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Runs the main context until the condition holds; false on timeout.
using platform::ui::gtk::testing::pumpUntil;

const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8">
<script>window.sawBridgeFirst = !!(window.Halvio && window.Halvio.Plugins && window.Halvio.Plugins.Echo);</script>
</head><body><p id="which">%WHICH%</p></body></html>)";

std::string page(const std::string& which) {
  std::string text = kPage;
  return text.replace(text.find("%WHICH%"), 7, which);
}

class WebKitBridgeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    platform::dispatch::adoptMainThread();
    runtime::PluginRegistry::shared().add("Echo", [] { return std::make_shared<EchoPlugin>(); });
  }

  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-webkit");
    top = tmp->path();
    resources = top / "resources";
    write(resources / "public" / "index.html", page("base-one"));
    write(resources / "other" / "index.html", page("base-two"));
    write(resources / "halvio.config.json", R"({"plugins": {"Echo": {"greeting": "hello"}}})");
    write(top / "secret.txt", "secret");
  }

  void TearDown() override {
    runtime::webkit::ExternalURLOpener::replace(nullptr);
    if (server) {
      server->stop();
      serverThread.join();
    }
    if (window) gtk_widget_destroy(window);
    controller.reset();
    pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
    tmp.reset();
  }

  void open() {
    controller = WebKitBridgeViewController::create(settings());
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), controller->view());
    gtk_widget_show_all(window);
    ASSERT_TRUE(pumpUntil([&] {
      return eval("location.href.indexOf('app://') === 0 && document.readyState === 'complete'") == true;
    }));
  }

  WebKitBridgeViewController::Settings settings() const {
    return {resources, top / "data" / "website", top / "data" / "cache", nullptr};
  }

  json eval(const std::string& script) { return runtime::webkit::testing::evaluate(*controller->webView(), script); }

  // The script's value in the host's own script world, where the message handler is (what only
  // the host's relay reaches); null for a script that failed.
  json evalInBridgeWorld(const std::string& script) {
    struct Result {
      bool done = false;
      json value;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_evaluate_javascript(
        controller->webKitView(), script.c_str(), -1, "halvio-bridge", nullptr, nullptr,
        [](GObject* source, GAsyncResult* answer, gpointer data) {
          std::unique_ptr<std::shared_ptr<Result>> held(static_cast<std::shared_ptr<Result>*>(data));
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), answer, nullptr);
          if (value && !jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            if (text) (*held)->value = json::parse(text, nullptr, false);
            g_free(text);
          }
          if (value) g_object_unref(value);
          (*held)->done = true;
        },
        new std::shared_ptr<Result>(result));
    pumpUntil([&] { return result->done; });
    return result->value;
  }

  // The page's token, read off the calls its bridge script makes (the page has it; tests of what
  // a token opens start from it).
  std::string pageToken() {
    eval(R"(window.token = null;
      document.addEventListener('halvio-bridge-call', function (e) {
        window.token = JSON.parse(e.detail.slice(e.detail.indexOf('\n') + 1)).token;
      });
      var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvio;
      if (handler) {
        var realPost = handler.postMessage.bind(handler);
        handler.postMessage = function (m) { window.token = m.token; return realPost(m); };
      }
      Halvio.Plugins.Echo.echo({}); null)");
    json token = waitFor("window.token");
    return token.is_string() ? token.get<std::string>() : "";
  }

  // Evaluates the expression until it gives something other than null.
  json waitFor(const std::string& expression, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    return runtime::webkit::testing::waitFor(*controller->webView(), expression, timeout);
  }

  // A web server of another origin on 127.0.0.1; its pages are served from `foreign` (see serve()).
  std::string startForeignServer() {
    server = std::make_unique<httplib::Server>();
    server->Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(foreignMutex);
      auto it = foreign.find("/" + request.matches[1].str());
      if (it == foreign.end()) {
        response.status = 404;
        return;
      }
      response.set_content(it->second, "text/html");
    });
    int port = server->bind_to_any_port("127.0.0.1");
    serverThread = std::thread([this] { server->listen_after_bind(); });
    return "http://127.0.0.1:" + std::to_string(port);
  }

  // Serves `body` at `path` on the foreign server. Under its lock: the server's threads read the
  // pages, and the request that makes them comes through the web process, which orders nothing.
  void serve(const std::string& path, std::string body) {
    std::lock_guard lock(foreignMutex);
    foreign[path] = std::move(body);
  }

  // Every URL the window handed to the browser.
  std::vector<std::string>& recordOpenedURLs() {
    runtime::webkit::ExternalURLOpener::replace([this](const std::string& url) { opened.push_back(url); });
    return opened;
  }

  std::unique_ptr<httplib::Server> server;
  std::thread serverThread;
  std::mutex foreignMutex;
  std::map<std::string, std::string> foreign;
  std::vector<std::string> opened;
  std::unique_ptr<platform::testing::TempDir> tmp;
  fs::path top, resources;
  std::shared_ptr<WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;
};

}  // namespace

TEST_F(WebKitBridgeTest, PageFromPublicCallsPluginsWithTheBridgeInjectedFirst) {
  open();
  EXPECT_EQ(eval("document.getElementById('which').textContent"), "base-one");
  EXPECT_EQ(eval("window.sawBridgeFirst"), true);

  eval("Halvio.Plugins.Echo.echo({value: 'hi'}).then(function (r) { window.echoed = r; }); null");
  json echoed = waitFor("window.echoed");
  EXPECT_EQ(echoed["value"], "hi");
  EXPECT_EQ(echoed["onMain"], false);
  EXPECT_EQ(echoed["greeting"], "hello");

  eval("Halvio.Plugins.Echo.fail({}).catch(function (e) {"
       " window.failed = {message: e.message, code: e.code, data: e.data}; }); null");
  json failed = waitFor("window.failed");
  EXPECT_EQ(failed["message"], "it failed");
  EXPECT_EQ(failed["code"], "E_FAIL");
  EXPECT_EQ(failed["data"]["why"], 1);
}

// A script's completion that throws inside WebKit's callback is logged; the page and the next
// script go on.
TEST_F(WebKitBridgeTest, AScriptCompletionThatThrowsIsLoggedAndThePageGoesOn) {
  open();
  platform::log::Capture capture;
  auto ran = std::make_shared<bool>(false);
  controller->webView()->evaluateJavaScript("1 + 1", [ran](const runtime::JavaScriptResult&) {
    *ran = true;
    throw std::runtime_error("the answer had nowhere to go");
  });
  ASSERT_TRUE(pumpUntil([&] { return *ran; }));
  EXPECT_EQ(eval("2 + 2"), 4);
  EXPECT_TRUE(capture.contains("a script's completion threw: the answer had nowhere to go"));
}

TEST_F(WebKitBridgeTest, EventsReachListenersAndARetainedEventWaitsForOne) {
  open();
  auto echo = controller->bridge()->plugin("Echo");
  echo->notifyListeners("early", {{"n", 1}}, true);

  eval("window.ticks = []; Halvio.Plugins.Echo.addListener('tick', function (d) { window.ticks.push(d.n); })"
       ".then(function () { window.listening = true; }); null");
  ASSERT_EQ(waitFor("window.listening"), true);
  // The listener registration travels through the bridge; wait until the native side has it.
  ASSERT_TRUE(pumpUntil([&] { return echo->hasListeners("tick"); }));
  echo->notifyListeners("tick", {{"n", 7}});
  echo->notifyListeners("tick", {{"n", 8}});
  EXPECT_EQ(waitFor("window.ticks.length === 2 ? window.ticks : null"), json::array({7, 8}));

  eval("Halvio.Plugins.Echo.addListener('early', function (d) { window.early = d; }); null");
  EXPECT_EQ(waitFor("window.early"), json({{"n", 1}}));
}

// A call's answer comes back with the reply to its message, events through evaluated scripts: what
// was made first still reaches the page first.
TEST_F(WebKitBridgeTest, EventsMadeBeforeAnAnswerReachThePageBeforeIt) {
  open();
  auto echo = controller->bridge()->plugin("Echo");
  eval("window.seen = []; Halvio.Plugins.Echo.addListener('tick', function (d) { window.seen.push(d.n); })"
       ".then(function () { window.listening = true; }); null");
  ASSERT_EQ(waitFor("window.listening"), true);
  ASSERT_TRUE(pumpUntil([&] { return echo->hasListeners("tick"); }));
  struct Case {
    int count, pauseMs;
  };
  for (Case c : {Case{1, 0}, Case{50, 0}, Case{3, 30}}) {
    eval("window.seen = []; window.done = null; Halvio.Plugins.Echo.progress({count: " + std::to_string(c.count) +
         ", pauseMs: " + std::to_string(c.pauseMs) + "}).then(function (r) { window.seen.push('answer'); window.done = window.seen; }); null");
    json expected = json::array();
    for (int n = 1; n <= c.count; ++n) expected.push_back(n);
    expected.push_back("answer");
    EXPECT_EQ(waitFor("window.done"), expected) << c.count << " ticks, " << c.pauseMs << " ms";
  }
}

// The other folder's stylesheet and script have the same URLs as the first's: the page shows
// the other folder's, never what the web view kept of the first.
TEST_F(WebKitBridgeTest, SwitchingTheBasePathShowsThatFolder) {
  auto styled = [](const std::string& which) {
    return "<!doctype html><link rel=\"stylesheet\" href=\"look.css\"><script src=\"look.js\"></script>"
           "<p id=\"which\">" + which + "</p>";
  };
  write(resources / "public" / "index.html", styled("base-one"));
  write(resources / "public" / "look.css", "p { color: rgb(255, 0, 0); }");
  write(resources / "public" / "look.js", "window.look = 'one';");
  write(resources / "other" / "index.html", styled("base-two"));
  write(resources / "other" / "look.css", "p { color: rgb(0, 128, 0); }");
  write(resources / "other" / "look.js", "window.look = 'two';");
  open();
  auto look = [&] {
    return eval("document.readyState === 'complete' && document.getElementById('which') ? "
                "document.getElementById('which').textContent + ' ' + window.look + ' ' + "
                "getComputedStyle(document.getElementById('which')).color : ''");
  };
  ASSERT_TRUE(pumpUntil([&] { return look() == "base-one one rgb(255, 0, 0)"; })) << look();
  controller->setServerBasePathWithPath((resources / "other").string());
  EXPECT_TRUE(pumpUntil([&] { return look() == "base-two two rgb(0, 128, 0)"; })) << look();
  EXPECT_EQ(controller->serverBasePath(), (resources / "other").string());
}

TEST_F(WebKitBridgeTest, RequestsNeverLeaveTheBaseFolder) {
  open();
  std::string absolute = (top / "secret.txt").string();
  const std::string urls[] = {"app://otherhost/index.html", "app://localhost:8080/index.html",
                              "app://localhost/../secret.txt", "app://localhost/%2e%2e/secret.txt",
                              "app://localhost/..%2fsecret.txt", "app://localhost/" + absolute,
                              "app://localhost//" + absolute};
  for (const auto& url : urls) {
    eval("window.fetched = null; fetch('" + url +
         "').then(function (r) { return r.text().then(function (t) { window.fetched = {status: r.status, body: t}; }); })"
         ".catch(function (e) { window.fetched = {status: 0, body: String(e)}; }); null");
    json fetched = waitFor("window.fetched");
    EXPECT_NE(fetched.value("body", ""), "secret") << url;
    EXPECT_EQ(fetched.value("body", "").find("base-one"), std::string::npos) << url;
    EXPECT_NE(fetched.value("status", 200), 200) << url;
  }
}

TEST_F(WebKitBridgeTest, AResourceFolderWithoutIndexStopsStartUp) {
  fs::remove(resources / "public" / "index.html");
  try {
    WebKitBridgeViewController::create(settings());
    FAIL() << "expected a start-up error";
  } catch (const platform::StartupError& e) {
    EXPECT_NE(std::string(e.what()).find("public/index.html"), std::string::npos) << e.what();
  }
}

TEST_F(WebKitBridgeTest, TheDemoWindowIsNotBlank) {
  resources = HALVIO_DEMO_RESOURCES;
  open();
  std::optional<cairo_surface_t*> shot;
  pumpUntil([] { return false; }, std::chrono::seconds(1));  // let the page paint
  webkit_web_view_get_snapshot(
      controller->webKitView(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        *static_cast<std::optional<cairo_surface_t*>*>(data) =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
      },
      &shot);
  ASSERT_TRUE(pumpUntil([&] { return shot.has_value(); }));
  ASSERT_NE(*shot, nullptr);
  cairo_surface_t* surface = *shot;
  cairo_surface_flush(surface);
  cairo_surface_write_to_png(surface, (top / "demo.png").c_str());
  int width = cairo_image_surface_get_width(surface), height = cairo_image_surface_get_height(surface);
  int stride = cairo_image_surface_get_stride(surface);
  const unsigned char* pixels = cairo_image_surface_get_data(surface);
  ASSERT_GT(width, 100);
  ASSERT_GT(height, 100);
  std::set<std::uint32_t> colours;
  for (int y = 0; y < height; y += 4)
    for (int x = 0; x < width; x += 4) colours.insert(*reinterpret_cast<const std::uint32_t*>(pixels + y * stride + x * 4));
  cairo_surface_destroy(surface);
  // A page with a gradient, text and cards has many colours; a blank or failed view has one or two.
  EXPECT_GT(colours.size(), 50u);
}

namespace {

// Hostile messages, posted straight to the message handler where a script can reach it (the host's
// own world: none of the page's frames can): wrong types in every field, huge ids, deep nesting,
// lone surrogates, a cycle. Each is posted and its outcome recorded: the refusal's code, "threw"
// when postMessage itself refused to send it (or there is no handler to post to), or "accepted".
// TOKEN is the token the poster has. (A message holding a function never leaves the page: WebKit
// neither delivers it nor settles its postMessage; the page API refuses such options itself.)
const char* kHostileMessages = R"(
function postHostile(TOKEN, report) {
  var handler = (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvio) || {};
  function call(fields) {
    var m = {type: 'call', token: TOKEN, callbackId: 'h', pluginId: 'Echo', methodName: 'echo', options: {}};
    for (var k in fields) m[k] = fields[k];
    return m;
  }
  var deep = {}; for (var i = 0; i < 200; i++) deep = {d: deep};
  var cyclic = call({}); cyclic.options = {self: cyclic};
  var messages = [
    call({token: null}), call({token: 5}), call({token: {}}), call({token: [TOKEN]}),
    call({type: 7}), call({type: 'answer'}), call({callbackId: null}), call({callbackId: 1e308}),
    call({callbackId: 'x'.repeat(100000)}), call({callbackId: {}}), call({pluginId: null}),
    call({pluginId: ['Echo']}), call({pluginId: 'E'.repeat(100000)}), call({methodName: {}}),
    call({options: 'x'}), call({options: [1, 2]}), call({options: 5}), call({options: {s: 'a\ud800'}}),
    call({options: deep}), cyclic, 'just text', 42, null, [1, 2]
  ];
  var outcomes = [];
  messages.forEach(function (m, n) {
    var sent;
    try { sent = handler.postMessage(m); } catch (e) { outcomes[n] = 'threw'; return; }
    sent.then(function (reply) { outcomes[n] = reply && reply.success === false ? reply.error.code : 'accepted'; },
              function (e) { outcomes[n] = 'rejected: ' + e.message; });
  });
  (function wait() {
    var done = 0; for (var i = 0; i < messages.length; i++) if (outcomes[i] !== undefined) done++;
    if (done === messages.length) report(outcomes); else setTimeout(wait, 10);
  })();
}
)";

// What every hostile message must come to: refused with a code, or not sent at all.
void expectAllRefused(const json& outcomes, const std::string& where) {
  ASSERT_TRUE(outcomes.is_array()) << where << ": " << outcomes.dump();
  ASSERT_EQ(outcomes.size(), 24u) << where;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    const auto& o = outcomes[i];
    bool refused = o == "threw" || o == "FORBIDDEN" || o == "INVALID_MESSAGE" || o == "INVALID_OPTIONS";
    EXPECT_TRUE(refused) << where << ", message " << i << ": " << o.dump();
  }
}

}  // namespace

TEST_F(WebKitBridgeTest, HostileMessagesFromEveryFrameAreRefusedAndSettled) {
  std::string origin = startForeignServer();
  serve("/frame.html", std::string("<!doctype html><script>") + kHostileMessages + R"(
    parent.postMessage({sawBridge: typeof window.Halvio !== 'undefined' || 'HalvioBridgeToken' in window,
                        headers: typeof window.HalvioPluginHeaders}, '*');
    postHostile('guessed', function (outcomes) { parent.postMessage({outcomes: outcomes}, '*'); });
  </script>)");
  open();
  EchoPlugin::calls = 0;
  auto hostile = std::string(kHostileMessages);

  // With the app page's real token (read off one of its own calls), from the host's own world.
  const std::string token = pageToken();
  ASSERT_EQ(token.size(), 32u);
  ASSERT_TRUE(pumpUntil([&] { return EchoPlugin::calls == 1; }));
  evalInBridgeWorld(hostile + "postHostile('" + token + "', function (outcomes) { window.mainOutcomes = outcomes; }); null");
  json mainOutcomes;
  ASSERT_TRUE(pumpUntil([&] { return !(mainOutcomes = evalInBridgeWorld("window.mainOutcomes || null")).is_null(); }));
  expectAllRefused(mainOutcomes, "main frame");
  // With the token, the checks behind it answer: each field's own code.
  EXPECT_EQ(mainOutcomes[4], "INVALID_MESSAGE");
  EXPECT_EQ(mainOutcomes[14], "INVALID_OPTIONS");
  EXPECT_EQ(EchoPlugin::calls, 1);

  // The page API refuses what it cannot send, at once.
  eval(R"(window.apiOutcomes = []; var cyclic = {}; cyclic.self = cyclic;
    ['x', [1, 2], 5, {s: '\ud800'}, {f: function () {}}, cyclic].forEach(function (o, n) {
      Halvio.Plugins.SplashScreen.hide(o).then(function () { window.apiOutcomes[n] = 'resolved'; },
                                               function (e) { window.apiOutcomes[n] = e.code; });
    }); null)");
  EXPECT_EQ(waitFor("window.apiOutcomes.filter(String).length === 6 ? window.apiOutcomes : null"),
            json(std::vector<std::string>(6, "INVALID_OPTIONS")));

  // An iframe of another origin: no bridge, no token, no handler, and nothing reaches a plugin.
  eval("window.frameReports = []; window.addEventListener('message', function (e) { window.frameReports.push(e.data); });"
       "var f = document.createElement('iframe'); f.src = '" + origin + "/frame.html'; document.body.appendChild(f); null");
  json reports = waitFor("window.frameReports.length === 2 ? window.frameReports : null");
  ASSERT_TRUE(reports.is_array()) << reports.dump();
  EXPECT_EQ(reports[0]["sawBridge"], false);
  EXPECT_EQ(reports[0]["headers"], "undefined");
  expectAllRefused(reports[1]["outcomes"], "iframe of " + origin);
  EXPECT_EQ(EchoPlugin::calls, 1);
  // The page still works.
  eval("Halvio.Plugins.Echo.echo({value: 'after'}).then(function (r) { window.after = r.value; }); null");
  EXPECT_EQ(waitFor("window.after"), "after");
}

// A frame of another origin that the page hands its token reaches no part of the bridge: the
// message handler is not there for it to post to, neither as an object nor as text, the relay's
// document and the page's API are out of its reach, and nothing it tries gets an answer or reaches
// a plugin.
TEST_F(WebKitBridgeTest, AFrameOfAnotherOriginHandedTheTokenGetsNoAnswerAndCausesNothing) {
  std::string origin = startForeignServer();
  serve("/handed.html", R"(<!doctype html><script>
    window.addEventListener('message', function (e) {
      var token = e.data.token, outcomes = {}, pending = 0;
      function call(id) {
        return {type: 'call', token: token, callbackId: id, pluginId: 'Echo', methodName: 'echo', options: {value: id}};
      }
      function attempt(way, run) {
        pending++;
        new Promise(function (resolve) { resolve(run()); })
          .then(function (r) { outcomes[way] = 'answered: ' + JSON.stringify(r); },
                function (e) { outcomes[way] = 'refused: ' + e; })
          .then(function () { if (--pending === 0) parent.postMessage({token: token.length, outcomes: outcomes}, '*'); });
      }
      var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvio;
      attempt('the handler', function () { return handler.postMessage(call('object')); });
      attempt('the handler, as text', function () { return handler.postMessage(JSON.stringify(call('text'))); });
      attempt('the relay', function () {
        parent.document.dispatchEvent(new CustomEvent('halvio-bridge-call',
                                                      {cancelable: true, detail: 'relay\n' + JSON.stringify(call('relay'))}));
      });
      attempt('the page API', function () { return parent.Halvio.Plugins.Echo.echo({value: 'api'}); });
    });
    parent.postMessage({ready: true}, '*');
  </script>)");
  open();
  EchoPlugin::calls = 0;
  const std::string token = pageToken();
  ASSERT_EQ(token.size(), 32u);
  ASSERT_TRUE(pumpUntil([&] { return EchoPlugin::calls == 1; }));
  eval("window.frameReports = []; window.addEventListener('message', function (e) { window.frameReports.push(e.data); });"
       "var f = document.createElement('iframe'); f.src = '" + origin + "/handed.html'; document.body.appendChild(f); null");
  ASSERT_EQ(waitFor("window.frameReports.length > 0 ? true : null"), true);
  eval("document.querySelector('iframe').contentWindow.postMessage({token: '" + token + "'}, '*'); null");
  json report = waitFor("window.frameReports.length > 1 ? window.frameReports[1] : null");
  ASSERT_TRUE(report.is_object()) << report.dump();
  EXPECT_EQ(report["token"], 32) << "the frame holds the page's token";
  ASSERT_EQ(report["outcomes"].size(), 4u) << report.dump();
  for (const auto& [way, outcome] : report["outcomes"].items())
    EXPECT_TRUE(outcome.get<std::string>().starts_with("refused: ")) << way << ": " << outcome;
  // A call of the page's own after the frame's tries: anything they set off has arrived by its answer.
  eval("Halvio.Plugins.Echo.echo({value: 'after'}).then(function (r) { window.after = r.value; }); null");
  EXPECT_EQ(waitFor("window.after"), "after");
  EXPECT_EQ(EchoPlugin::calls, 2) << "only the page's own calls reached the plugin";
}

TEST_F(WebKitBridgeTest, PagesOfOtherOriginsOpenInTheBrowserAndTheWindowKeepsTheApp) {
  std::string origin = startForeignServer();
  serve("/page.html", "<!doctype html><p id='which'>foreign</p>");
  auto& opened = recordOpenedURLs();
  open();
  const std::string ways[] = {
      "location.href = '" + origin + "/page.html?by=location'",
      "var a = document.createElement('a'); a.href = '" + origin + "/page.html?by=link'; document.body.appendChild(a); a.click()",
      "location.href = 'file:///etc/hostname'",
      "location.href = 'about:blank'",
      "location.href = 'data:text/html,<p id=which>data</p>'",
      "location.href = 'app://otherhost/'",
  };
  for (const auto& way : ways) {
    std::size_t before = opened.size();
    eval(way + "; null");
    if (way.find("http:") != std::string::npos) {
      ASSERT_TRUE(pumpUntil([&] { return opened.size() > before; })) << way;
    } else {
      pumpUntil([] { return false; }, std::chrono::seconds(1));
      EXPECT_EQ(opened.size(), before) << "only web pages go to the browser";
    }
    // A page that has no response of its own replaces the page for a moment; the app comes back.
    EXPECT_TRUE(pumpUntil([&] {
      return eval("location.href === 'app://localhost/' && document.readyState === 'complete' && "
                  "document.getElementById('which').textContent === 'base-one'") == true;
    })) << way;
  }
  EXPECT_EQ(opened, (std::vector<std::string>{origin + "/page.html?by=location", origin + "/page.html?by=link"}));
  eval("Halvio.Plugins.Echo.echo({value: 'still'}).then(function (r) { window.still = r.value; }); null");
  EXPECT_EQ(waitFor("window.still"), "still");
}

TEST_F(WebKitBridgeTest, EveryAppDocumentHasItsOwnToken) {
  open();
  std::string oldToken = pageToken();
  ASSERT_EQ(oldToken.size(), 32u);
  eval("location.reload(); null");
  ASSERT_TRUE(pumpUntil([&] { return eval("window.token === undefined && document.readyState === 'complete'") == true; }));
  // The new document posts the old document's token through the relay, as its bridge script would.
  eval("document.addEventListener('halvio-bridge-refusal', function (e) { var r = JSON.parse(e.detail);"
       " if (r.callbackId === 'old') window.oldTokenAnswer = r.answer.error.code; });"
       "document.dispatchEvent(new CustomEvent('halvio-bridge-call', {cancelable: true, detail: 'old\\n' +"
       " JSON.stringify({type: 'call', token: '" + oldToken + "', callbackId: 'old', pluginId: 'Echo', methodName: 'echo', options: {}})})); null");
  EXPECT_EQ(waitFor("window.oldTokenAnswer"), "FORBIDDEN");
  eval("Halvio.Plugins.Echo.echo({value: 'new'}).then(function (r) { window.fresh = r.value; }); null");
  EXPECT_EQ(waitFor("window.fresh"), "new");
}

TEST_F(WebKitBridgeTest, TheConfiguredServerIsTheAppsOwnOrigin) {
  std::string origin = startForeignServer();
  serve("/dev.html", std::string(kPage).replace(std::string(kPage).find("%WHICH%"), 7, "dev-server"));
  write(resources / "halvio.config.json", R"({"server": {"url": ")" + origin + R"(/"}})");
  auto& opened = recordOpenedURLs();
  open();
  eval("location.href = '" + origin + "/dev.html'; null");
  ASSERT_TRUE(pumpUntil([&] { return eval("document.getElementById('which').textContent") == "dev-server"; }));
  EXPECT_EQ(eval("window.sawBridgeFirst"), true);
  eval("Halvio.Plugins.Echo.echo({value: 'dev'}).then(function (r) { window.dev = r.value; }); null");
  EXPECT_EQ(waitFor("window.dev"), "dev");
  EXPECT_TRUE(opened.empty());
}

// Two applications, each with its own container: neither sees what the other's page stored.
// The splash screen's section: without auto-hide at launch the cover is up from the start until the
// page hides it, in the configured colour; a text that is no colour is named once and the default
// colour used.
TEST_F(WebKitBridgeTest, TheSplashScreenSectionColoursTheCoverAndHoldsItFromLaunch) {
  struct Case {
    const char* section;
    std::uint32_t colour;  // 0xRRGGBB
    const char* warning;   // or none
  };
  const Case cases[] = {
      {R"({"launchAutoHide": false, "backgroundColor": "#102030"})", 0x102030, nullptr},
      {R"j({"launchAutoHide": false, "backgroundColor": "rgb(200, 0, 100)"})j", 0xc80064, nullptr},
      {R"({"launchAutoHide": false, "backgroundColor": "banana"})", 0xf6f7fb,
       "halvio.config.json: \"plugins.SplashScreen.backgroundColor\" is \"banana\", not a colour; using the "
       "default, \"#f6f7fb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.section);
    write(resources / "halvio.config.json", std::string(R"({"plugins": {"SplashScreen": )") + c.section + "}}");
    platform::log::Capture capture;
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    controller.reset();
    open();
    auto& splash = static_cast<runtime::webkit::SplashScreenPlugin&>(*controller->bridge()->plugin("SplashScreen"));
    ASSERT_TRUE(splash.isShowing());
    // The cover lies over the whole page: the middle of the drawn window is its colour.
    GtkWidget* view = controller->view();
    const int width = gtk_widget_get_allocated_width(view), height = gtk_widget_get_allocated_height(view);
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    gtk_widget_draw(view, cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const auto* middle = cairo_image_surface_get_data(surface) + (height / 2) * cairo_image_surface_get_stride(surface) +
                         (width / 2) * 4;
    EXPECT_EQ(*reinterpret_cast<const std::uint32_t*>(middle) & 0xffffff, c.colour);
    cairo_surface_destroy(surface);
    std::vector<std::string> warnings;
    for (const auto& message : capture.messages())
      if (message.find("SplashScreen") != std::string::npos) warnings.push_back(message);
    EXPECT_EQ(warnings, c.warning ? std::vector<std::string>{c.warning} : std::vector<std::string>{});

    eval("Halvio.Plugins.SplashScreen.hide({}).then(function () { window.hidden = true; }); null");
    ASSERT_EQ(waitFor("window.hidden"), true);
    EXPECT_FALSE(splash.isShowing());
  }
}

// A controller that goes while its exit steps are under way ends them: WebKit's later answers and
// the deadline reach nothing of it, and the caller's callback never runs.
TEST_F(WebKitBridgeTest, AControllerThatGoesEndsItsExitStepsWithoutCallingBack) {
  open();
  bool done = false;
  controller->finishWebContent(std::chrono::milliseconds(200), [&done] { done = true; });
  gtk_widget_destroy(window);
  window = nullptr;
  controller.reset();
  // Well past the deadline and the answers to the steps that were under way.
  pumpUntil([] { return false; }, std::chrono::seconds(2));
  EXPECT_FALSE(done);
}

TEST_F(WebKitBridgeTest, WebsiteDataBelongsToOneApplication) {
  std::vector<std::unique_ptr<platform::Container>> containers;
  for (const char* id : {"org.halvio.test.one", "org.halvio.test.two"}) {
    fs::path appResources = top / id / "resources";
    fs::create_directories(appResources);
    fs::copy(resources, appResources, fs::copy_options::recursive);
    write(appResources / "Info.json", std::string(R"({"CFBundleIdentifier": ")") + id + R"("})");
    containers.push_back(std::make_unique<platform::Container>(
        platform::Container::Options{appResources, top / id / "container"}));
  }
  auto openApp = [&](const platform::Container& container) {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    controller.reset();
    resources = container.resources();
    controller = WebKitBridgeViewController::create(WebKitBridgeViewController::Settings::forContainer(container));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), controller->view());
    gtk_widget_show_all(window);
    ASSERT_TRUE(pumpUntil([&] { return eval("document.readyState === 'complete' && !!window.Halvio") == true; }));
  };
  const char* store = R"(localStorage.setItem('who', 'one');
    var open = indexedDB.open('rows', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('rows'); };
    open.onsuccess = function () {
      var tx = open.result.transaction('rows', 'readwrite');
      tx.objectStore('rows').put('secret row', 'k');
      tx.oncomplete = function () { window.stored = true; };
    }; null)";
  const char* read = R"(window.seen = null; var open = indexedDB.open('rows', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('rows'); };
    open.onsuccess = function () {
      var get = open.result.transaction('rows').objectStore('rows').get('k');
      get.onsuccess = function () { window.seen = {local: localStorage.getItem('who'), row: get.result || null}; };
    }; null)";
  openApp(*containers[0]);
  eval(store);
  ASSERT_EQ(waitFor("window.stored"), true);
  eval(read);
  EXPECT_EQ(waitFor("window.seen"), json({{"local", "one"}, {"row", "secret row"}}));

  openApp(*containers[1]);
  eval(read);
  EXPECT_EQ(waitFor("window.seen"), json({{"local", nullptr}, {"row", nullptr}}));

  // Each application's data is in its own container, under Library.
  controller.reset();
  gtk_widget_destroy(window);
  window = nullptr;
  pumpUntil([] { return false; }, std::chrono::seconds(1));
  std::set<std::string> kinds;
  for (const auto& c : containers) {
    for (auto& entry : fs::recursive_directory_iterator(c->library() / "WebKit")) {
      auto name = entry.path().string();
      if (name.find("IndexedDB") != std::string::npos) kinds.insert(c->appId() + " IndexedDB");
      if (name.find("localstorage") != std::string::npos || name.find("LocalStorage") != std::string::npos)
        kinds.insert(c->appId() + " localStorage");
    }
  }
  EXPECT_TRUE(kinds.count("org.halvio.test.one IndexedDB")) << json(kinds).dump();
  EXPECT_TRUE(kinds.count("org.halvio.test.two IndexedDB")) << json(kinds).dump();
  EXPECT_TRUE(fs::exists(containers[0]->caches() / "WebKit"));
}

namespace {

// What a frame that is not the caller sees of the bridge's answers: it offers a fromNative of its
// own and reports to the main frame whatever reaches it.
const char* kSpyFrame = R"(<!doctype html><script>
  window.Halvio = {fromNative: function (m) { parent.postMessage({leak: JSON.stringify(m)}, '*'); }};
  parent.postMessage({ready: location.origin}, '*');
</script>)";

// The page of a later document: it records every message fromNative is handed.
const char* kRecordingPage = R"(<!doctype html><html><head><meta charset="utf-8"><script>
  window.seen = [];
  var deliver = Halvio.fromNative;
  Halvio.fromNative = function (m) { window.seen.push(JSON.stringify(m)); return deliver(m); };
</script></head><body><p id="which">recording</p></body></html>)";

}  // namespace

TEST_F(WebKitBridgeTest, AnswersReachOnlyTheFrameAndDocumentThatMadeTheCall) {
  std::string origin = startForeignServer();
  serve("/spy.html", kSpyFrame);
  write(resources / "public" / "spy.html", kSpyFrame);
  open();
  auto echo = std::dynamic_pointer_cast<EchoPlugin>(controller->bridge()->plugin("Echo"));
  ASSERT_NE(echo, nullptr);

  // Frames of the app's origin and of another one, beside the calls of the main frame.
  eval("window.leaks = []; window.frames = []; window.addEventListener('message', function (e) {"
       " if (e.data.leak) window.leaks.push(e.data.leak); if (e.data.ready) window.frames.push(e.data.ready); });"
       "['app://localhost/spy.html', '" + origin + "/spy.html'].forEach(function (src) {"
       " var f = document.createElement('iframe'); f.src = src; document.body.appendChild(f); }); null");
  ASSERT_EQ(waitFor("window.frames.length === 2 ? window.frames.length : null"), 2);
  eval("window.ticks = 0; Halvio.Plugins.Echo.addListener('tick', function () { window.ticks++; })"
       ".then(function () { window.listening = true; }); null");
  ASSERT_EQ(waitFor("window.listening"), true);
  ASSERT_TRUE(pumpUntil([&] { return echo->hasListeners("tick"); }));
  eval("window.answered = 0; for (var i = 0; i < 500; i++)"
       " Halvio.Plugins.Echo.echo({value: 'v' + i}).then(function () { window.answered++; }); null");
  for (int i = 0; i < 20; ++i) echo->notifyListeners("tick", {{"n", i}});
  EXPECT_EQ(waitFor("window.answered === 500 && window.ticks === 20 ? true : null"), true);
  // A round trip through both frames, so that anything sent to them has arrived.
  eval("window.frames = []; document.querySelectorAll('iframe').forEach(function (f) { f.src = f.src; }); null");
  ASSERT_EQ(waitFor("window.frames.length === 2 ? window.frames.length : null"), 2);
  EXPECT_EQ(eval("window.leaks"), json::array());

  // A call and a listener of this document, answered only once the next document shows.
  eval("Halvio.Plugins.Echo.park({}).then(function (r) { window.parked = r; }); null");
  ASSERT_TRUE(pumpUntil([&] { return echo->parkedCount() == 1; }));
  write(resources / "public" / "index.html", kRecordingPage);
  eval("location.reload(); null");
  ASSERT_TRUE(pumpUntil([&] { return eval("document.getElementById('which') && document.getElementById('which').textContent") == "recording"; }));
  ASSERT_TRUE(pumpUntil([&] { return !echo->hasListeners("tick"); }));
  echo->answerParked();
  echo->notifyListeners("tick", {{"n", 99}});
  eval("Halvio.Plugins.Echo.echo({value: 'fresh'}).then(function (r) { window.fresh = r.value; }); null");
  ASSERT_EQ(waitFor("window.fresh"), "fresh");
  json seen = eval("window.seen");
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  EXPECT_NE(seen[0].get<std::string>().find("fresh"), std::string::npos) << seen.dump();
}

namespace {

long residentKb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

}  // namespace

// Messages above the size limit and calls above the bound in flight are refused with their codes,
// the page is told why, and once the flood is over the shell's memory is back where it was.
TEST_F(WebKitBridgeTest, AFloodOfLargeOrManyCallsIsRefusedAndTheMemoryReturns) {
  open();
  auto echo = std::dynamic_pointer_cast<EchoPlugin>(controller->bridge()->plugin("Echo"));
  ASSERT_NE(echo, nullptr);
  const std::size_t bound = runtime::Bridge::kMaxCallsInFlight;
  // Each message crosses to the web process and back whole; on a busy machine that takes seconds
  // each, and a sanitizer build takes several times longer, so every answer (or every step of a
  // count), not the whole flood, has the generous wait. A step that runs out of it says what the
  // plugin holds beside what the page saw, which tells a slow machine from an answer that is lost.
  const auto generously = std::chrono::minutes(3) * HALVIO_TEST_TIME_FACTOR;
  const auto counts = [&](const std::string& pageCount) {
    return eval(pageCount).dump() + " seen by the page, " + std::to_string(echo->parkedCount()) + " parked";
  };
  const auto eachWithin = [&](const std::string& count, std::size_t expected) {
    for (std::size_t seen = 0; seen < expected;) {
      const json now = waitFor("(" + count + ") > " + std::to_string(seen) + " ? (" + count + ") : null", generously);
      if (!now.is_number()) return false;
      seen = now.get<std::size_t>();
    }
    return true;
  };
  // Warm up: let the allocations that every call path makes once be made.
  eval("window.warm = 0; for (var i = 0; i < 2000; i++) Halvio.Plugins.Echo.echo({}).then(function () { window.warm++; }); null");
  ASSERT_TRUE(eachWithin("window.warm", 2000)) << counts("window.warm") << " of 2000 answers";
  [[maybe_unused]] long before = residentKb();

  // Twenty messages of 20 MiB each, posted straight to the relay, then one through the page API.
  eval(R"(window.large = []; (function () {
    var big = 'x'.repeat(20 * 1024 * 1024), left = 20;
    document.addEventListener('halvio-bridge-refusal', function (e) {
      var r = JSON.parse(e.detail);
      if (r.callbackId !== 'big') return;
      window.large.push(r.answer.error.code);
      next();
    });
    function next() {
      if (left-- === 0) {
        Halvio.Plugins.Echo.echo({s: big}).then(function () { window.large.push('accepted'); },
          function (e) { window.large.push(e.code + ': ' + e.message); });
        return;
      }
      var text = JSON.stringify({type: 'call', callbackId: 'big', pluginId: 'Echo', methodName: 'echo', options: {s: big}});
      document.dispatchEvent(new CustomEvent('halvio-bridge-call', {cancelable: true, detail: 'big\n' + text}));
    }
    next();
  })(); null)");
  const auto parkedReach = [&](std::size_t expected) {
    for (std::size_t seen = echo->parkedCount(); seen < expected; seen = echo->parkedCount()) {
      if (!pumpUntil([&] { return echo->parkedCount() > seen; }, generously)) return false;
    }
    return echo->parkedCount() == expected;
  };
  ASSERT_TRUE(eachWithin("window.large.length", 21)) << counts("window.large.length") << " of 21 answers";
  json large = eval("window.large");
  ASSERT_EQ(large.size(), 21u) << large.dump();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(large[i], "MESSAGE_TOO_LARGE") << i;
  EXPECT_NE(large[20].get<std::string>().find("MESSAGE_TOO_LARGE: The bridge refused the call: the message is longer than 16 MiB"),
            std::string::npos) << large[20];

  // Large calls at once, each below the limit: those past the total in flight are refused, with
  // the reason, while the ones taken wait for their plugin.
  eval(R"(window.heavy = {taken: 0, refused: []}; (function () {
    var big = 'x'.repeat(15 * 1024 * 1024);
    for (var i = 0; i < 12; i++)
      Halvio.Plugins.Echo.park({s: big}).then(function () { window.heavy.taken++; },
        function (e) { window.heavy.refused.push(e.code + ': ' + e.message); });
  })(); null)");
  ASSERT_TRUE(eachWithin("window.heavy.refused.length", 8)) << counts("window.heavy.refused.length") << " of 8 refusals";
  json refusedHeavy = eval("window.heavy.refused");
  ASSERT_EQ(refusedHeavy.size(), 8u) << refusedHeavy.dump();
  for (const auto& refusal : refusedHeavy)
    EXPECT_EQ(refusal, "TOO_MANY_BYTES: The bridge refused the call: the page's calls waiting for their answers would "
                       "hold more than 64 MiB");
  ASSERT_TRUE(parkedReach(4)) << echo->parkedCount();
  echo->answerParked();
  ASSERT_EQ(waitFor("window.heavy.taken === 4 ? window.heavy.taken : null", generously), 4);
  eval("window.heavy = null; 0");

  // More calls at once than may wait: those past the bound are refused at once, with the reason.
  const std::size_t total = bound + 20000;
  eval("window.settled = 0; window.refusals = {}; for (var i = 0; i < " + std::to_string(total) + "; i++)"
       " Halvio.Plugins.Echo.park({}).then(function () { window.settled++; }, function (e) {"
       " window.settled++; window.refusals[e.code + ': ' + e.message] = (window.refusals[e.code + ': ' + e.message] || 0) + 1; }); null");
  ASSERT_TRUE(parkedReach(bound)) << echo->parkedCount();
  ASSERT_TRUE(eachWithin("window.settled", total - bound)) << counts("window.settled") << " of " << total - bound << " refusals";
  ASSERT_EQ(eval("window.settled"), total - bound);
  EXPECT_EQ(eval("window.refusals"),
            json({{"TOO_MANY_CALLS: The bridge refused the call: the page already has " + std::to_string(bound) +
                       " calls waiting for their answers",
                   total - bound}}));
  echo->answerParked();
  ASSERT_TRUE(eachWithin("window.settled", total)) << counts("window.settled") << " of " << total << " settled";
  ASSERT_EQ(eval("window.settled"), total);
  eval("window.refusals = null; 0");
  // What the web view's own side of the flood holds goes within seconds; the bridge's went with
  // the calls. (AddressSanitizer keeps freed memory in its quarantine, so there the resident size
  // cannot show it; its leak check does instead. The ThreadSanitizer run turns JavaScriptCore's
  // collector off, which keeps the messages the web view received: see the Makefile.)
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  long after = residentKb();
  pumpUntil([&] { return (after = residentKb()) - before < 20 * 1024; }, generously);
  EXPECT_LT(after - before, 20 * 1024) << "before " << before / 1024 << " MiB, after " << after / 1024 << " MiB";
#endif
}
