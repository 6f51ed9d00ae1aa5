// The updater plugin's cost in the real window, one measurement per run:
//   updater_plugin_bench startup --plugin|--bare RESOURCES CONTAINER
//       prints the milliseconds from HALVIO_BENCH_START_NS (the launcher's clock before exec) to the
//       page's load event, with the plugin registered or with no plugins at all;
//   updater_plugin_bench calls RESOURCES CONTAINER [COUNT]
//       prints the milliseconds of COUNT sequential `current` calls from the page, then of COUNT
//       calls of an empty plugin method.
// bench/updater-plugin.sh runs both and prints the ratios.
#include "PageBenchSupport.h"
#include "WindowBenchSupport.h"

#include <runtime/Plugin.h>
#include <runtime/PluginRegistry.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

using namespace benchsupport;

std::optional<double> evalNumber(Window& w, const std::string& script) {
  // Shared with the completion, which may still come after a time-out.
  auto result = std::make_shared<std::optional<runtime::JavaScriptResult>>();
  w.controller->webView()->evaluateJavaScript(script, [result](const runtime::JavaScriptResult& r) { *result = r; });
  if (!pumpUntil([&] { return result->has_value(); })) return std::nullopt;
  if (!(*result)->value.is_number()) return std::nullopt;
  return (*result)->value.get<double>();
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
    runtime::PluginRegistry::shared().add("BenchEmpty", [] { return std::make_shared<EmptyPlugin>(); });
  }

  Window w;
  open(w, resources);
  if (!pumpUntil([&] { return w.loads > 0; })) return 1;
  if (startup) return printMsSinceLaunch() ? 0 : 1;
  // Let the plugin's launch work settle before timing calls.
  pumpUntil([] { return false; }, std::chrono::seconds(1));
  auto updater = timeCalls(w, "HalvioUpdater", "current", count);
  auto empty = timeCalls(w, "BenchEmpty", "noop", count);
  if (!updater || !empty) return 1;
  std::printf("%.1f %.1f\n", *updater, *empty);
  return 0;
}
