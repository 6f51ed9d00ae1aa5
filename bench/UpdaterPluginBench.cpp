// The updater plugin's cost in the real window, one measurement per run:
//   updater_plugin_bench startup --plugin|--bare RESOURCES CONTAINER
//       prints the milliseconds from HALVIO_BENCH_START_NS (the launcher's clock before exec) to the
//       page's load event, with the plugin registered or with no plugins at all;
//   updater_plugin_bench calls RESOURCES CONTAINER [COUNT]
//       prints the milliseconds of COUNT sequential `current` calls from the page, then of COUNT
//       calls of an empty plugin method.
// bench/updater-plugin.sh runs both and prints the ratios.
#include "PageBenchSupport.h"

#include <runtime/Plugin.h>
#include <runtime/PluginRegistry.h>
#include <runtime/webkit/WebKitBridgeViewController.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace {

double nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

struct Window {
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;
  bool loaded = false;
};

void open(Window& w, const std::string& resources) {
  w.controller = runtime::webkit::WebKitBridgeViewController::create(resources);
  g_signal_connect(w.controller->webKitView(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                   }),
                   &w.loaded);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(w.window), w.controller->view());
  gtk_widget_show_all(w.window);
}

std::optional<double> evalNumber(Window& w, const std::string& script) {
  std::optional<runtime::JavaScriptResult> result;
  w.controller->webView()->evaluateJavaScript(script, [&](const runtime::JavaScriptResult& r) { result = r; });
  if (!pumpUntil([&] { return result.has_value(); })) return std::nullopt;
  if (!result->value.is_number()) return std::nullopt;
  return result->value.get<double>();
}

// Milliseconds of `count` calls, one after the other, measured in the page.
std::optional<double> timeCalls(Window& w, const std::string& plugin, const std::string& method, int count) {
  evalNumber(w, "window.__benchDone = null; (function () { var left = " + std::to_string(count) +
                    "; var start = performance.now(); var p = window.Halvio.Plugins." + plugin +
                    "; function next() { if (left-- === 0) { window.__benchDone = performance.now() - start; return; }"
                    " p." + method + "({}).then(next, next); } next(); })(); 0");
  std::optional<double> done;
  pumpUntil([&] {
    auto v = evalNumber(w, "window.__benchDone === null ? -1 : window.__benchDone");
    if (v && *v >= 0) done = v;
    return done.has_value();
  });
  return done;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s startup --plugin|--bare RESOURCES CONTAINER | calls RESOURCES CONTAINER [COUNT]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const bool startup = mode == "startup";
  const bool withPlugin = !startup || std::string(argv[2]) == "--plugin";
  const std::string resources = startup ? argv[3] : argv[2];
  const std::string container = startup ? (argc > 4 ? argv[4] : "") : argv[3];
  const int count = !startup && argc > 4 ? std::atoi(argv[4]) : 10000;

  gtk_init(&argc, &argv);
  platform::dispatch::adoptMainThread();
  platform::Container::configure({resources, container});
  if (!withPlugin) {
    runtime::PluginRegistry::shared().remove("HalvioUpdater");
  } else if (!startup) {
    runtime::PluginRegistry::shared().add("BenchEmpty", [] { return std::make_shared<benchsupport::EmptyPlugin>(); });
  }

  Window w;
  open(w, resources);
  if (!pumpUntil([&] { return w.loaded; })) return 1;
  if (startup) {
    const char* start = std::getenv("HALVIO_BENCH_START_NS");
    if (!start) return 1;
    std::printf("%.1f\n", (nowNs() - std::atof(start)) / 1e6);
    return 0;
  }
  // Let the plugin's launch work settle before timing calls.
  pumpUntil([] { return false; }, std::chrono::seconds(1));
  auto updater = timeCalls(w, "HalvioUpdater", "current", count);
  auto empty = timeCalls(w, "BenchEmpty", "noop", count);
  if (!updater || !empty) return 1;
  std::printf("%.1f %.1f\n", *updater, *empty);
  return 0;
}
