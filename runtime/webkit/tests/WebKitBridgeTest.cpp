// The bridge in a real WebKitGTK window (run under Xvfb).
#include "runtime/Bridge.h"
#include "runtime/PluginRegistry.h"
#include "runtime/webkit/WebKitBridgeViewController.h"

#include <platform/Dispatch.h>
#include <platform/StartupError.h>

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using runtime::webkit::WebKitBridgeViewController;

namespace {

class EchoPlugin : public runtime::Plugin {
 public:
  EchoPlugin() : Plugin("EchoPlugin", "Echo") {}

 protected:
  MethodTable methodTable() const override {
    return {method("echo", &EchoPlugin::echo), method("fail", &EchoPlugin::fail)};
  }

 private:
  void echo(const CallPtr& call) {
    call->resolve({{"value", call->getString("value", "")},
                   {"onMain", platform::dispatch::isMainThread()},
                   {"greeting", getConfig().getString("greeting", "none").value_or("none")}});
  }
  void fail(const CallPtr& call) { call->reject("it failed", "E_FAIL", std::nullopt, {{"why", 1}}); }
};

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// Runs the main context until the condition holds; false on timeout.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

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
    return {resources, top / "data" / "website", top / "data" / "cache"};
  }

  json eval(const std::string& script) {
    std::optional<runtime::JavaScriptResult> result;
    controller->webView()->evaluateJavaScript(script, [&](const runtime::JavaScriptResult& r) { result = r; });
    if (!pumpUntil([&] { return result.has_value(); })) return "timeout";
    return result->value;
  }

  // Evaluates the expression until it gives something other than null.
  json waitFor(const std::string& expression) {
    json value;
    pumpUntil([&] {
      value = eval("(function(){ var v = " + expression + "; return v === undefined ? null : v; })()");
      return !value.is_null();
    });
    return value;
  }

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

TEST_F(WebKitBridgeTest, SwitchingTheBasePathShowsThatFolder) {
  open();
  controller->setServerBasePathWithPath((resources / "other").string());
  auto shown = [&] {
    return eval("document.getElementById('which') ? document.getElementById('which').textContent : ''");
  };
  EXPECT_TRUE(pumpUntil([&] { return shown() == "base-two"; })) << shown();
  EXPECT_EQ(controller->serverBasePath(), (resources / "other").string());
}

TEST_F(WebKitBridgeTest, RequestsNeverLeaveTheBaseFolder) {
  open();
  std::string absolute = (top / "secret.txt").string();
  const std::string urls[] = {"app://localhost/../secret.txt", "app://localhost/%2e%2e/secret.txt",
                              "app://localhost/..%2fsecret.txt", "app://localhost/" + absolute,
                              "app://localhost//" + absolute};
  for (const auto& url : urls) {
    eval("window.fetched = null; fetch('" + url +
         "').then(function (r) { return r.text().then(function (t) { window.fetched = {status: r.status, body: t}; }); })"
         ".catch(function (e) { window.fetched = {status: 0, body: String(e)}; }); null");
    json fetched = waitFor("window.fetched");
    EXPECT_NE(fetched.value("body", ""), "secret") << url;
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
