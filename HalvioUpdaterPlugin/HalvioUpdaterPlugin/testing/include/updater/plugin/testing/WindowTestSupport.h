// The update plugin in the real window (run under Xvfb), registered as the application registers
// it: a window with the bridge view controller over resources of the test's own folder, the local
// update service, and helpers that run scripts in the page and call the plugin from it.
#pragma once

#include "runtime/webkit/testing/PageTesting.h"
#include "updater/plugin/HalvioUpdaterPlugin.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/InstallTestSupport.h"

#include <runtime/webkit/WebKitBridgeViewController.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace updater::plugin::test {

using namespace updater::test;
using json = nlohmann::json;
using runtime::webkit::WebKitBridgeViewController;

inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  return platform::ui::gtk::testing::pumpUntil(condition, timeout);
}

// The window tests' app-ready time-out: a page that reports ready does so well within it however
// busy the machine (a page load there can take longer than the default ten seconds); a test of
// the time-out itself sets its own.
inline constexpr int kPatientAppReadyTimeoutMs = 600000;

// Every page of the test reports ready and names itself.
inline std::string page(const std::string& which) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p id=\"which\">" + which +
         "</p><script>Halvio.Plugins.HalvioUpdater.notifyAppReady();</script></body></html>";
}

// The window over resources in the test's own folder, beside the local update service, and the
// helpers that run scripts in its page. A fixture writes the resources and configures the container
// before it opens the window.
class PageWindowTest : public ::testing::Test {
 protected:
  explicit PageWindowTest(const std::string& tmpPrefix = "halvio-updater-window") : tmp(tmpPrefix) {}

  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    platform::dispatch::adoptMainThread();
  }

  void TearDown() override { closeWindow(); }

  // The window with the builtin bundle, whatever its page shows.
  void openWindow() {
    controller = WebKitBridgeViewController::create(resources);
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), controller->view());
    gtk_widget_show_all(window);
  }
  // The window goes, with its plugin, and what it queued runs out.
  void closeWindow() {
    if (window) gtk_widget_destroy(window);
    window = nullptr;
    controller.reset();
    pumpUntil([] { return !g_main_context_pending(nullptr); }, std::chrono::seconds(2));
  }

  json eval(const std::string& script) {
    return runtime::webkit::testing::evaluate(*controller->webView(), script, std::chrono::seconds(30));
  }

  json waitFor(const std::string& expression) {
    return runtime::webkit::testing::waitFor(*controller->webView(), expression, std::chrono::seconds(60));
  }

  // The text of the page's #which once the page has loaded.
  std::string shown() {
    json which = waitFor("document.readyState === 'complete' && document.getElementById('which') ? "
                         "document.getElementById('which').textContent : null");
    return which.is_string() ? which.get<std::string>() : "";
  }

  // Calls a method from the page and waits for its answer: {"ok", "data"} or {"ok": false, "message"}.
  json callFromPage(const std::string& method, const json& options = json::object()) {
    eval("window.__answer = null; Halvio.Plugins.HalvioUpdater." + method + "(" + options.dump() +
         ").then(function (r) { window.__answer = {ok: true, data: r === undefined ? null : r}; },"
         " function (e) { window.__answer = {ok: false, message: e.message}; }); null");
    return waitFor("window.__answer");
  }

  platform::testing::TempDir tmp;
  LocalService service;
  fs::path resources;
  std::shared_ptr<WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;
};

// The plugin as the application configures it: the service's addresses and public key, no
// automatic updates.
class PluginWindowTest : public PageWindowTest {
 protected:
  void SetUp() override {
    resources = tmp / "resources";
    writeFile(resources / "Info.json", R"({"CFBundleIdentifier": "org.halvio.windowtest", "CFBundleVersion": "1",
                                          "CFBundleShortVersionString": "1.0.0"})");
    writeFile(resources / "public" / "index.html", page("builtin"));
    json config = {{"plugins",
                    {{"HalvioUpdater",
                      {{"updateUrl", service.url("/updates")},
                       {"statsUrl", service.url("/stats")},
                       {"channelUrl", service.url("/channel_self")},
                       {"autoUpdate", false},
                       {"appReadyTimeout", kPatientAppReadyTimeoutMs},
                       {"publicKey", serviceKey().publicPem()}}}}}};
    writeFile(resources / "halvio.config.json", config.dump());
    platform::Container::configure({resources, tmp / "root"});
  }

  void open() {
    openWindow();
    ASSERT_EQ(shown(), "builtin");
  }
};

}  // namespace updater::plugin::test
