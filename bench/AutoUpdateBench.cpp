// Automatic updates in the real window, one measurement per run:
//   autoupdate_bench prepare SERVICE_ROOT VERSION ASSET_BYTES
//       writes SERVICE_ROOT/bundles/VERSION.zip: an index page that reports ready and an asset;
//   autoupdate_bench startup RESOURCES CONTAINER
//       prints the milliseconds from HALVIO_BENCH_START_NS (the launcher's clock before exec) to the
//       page's load event (the configuration in RESOURCES says whether automatic updates are on);
//   autoupdate_bench offer RESOURCES CONTAINER LATEST_JSON VERSION
//       opens the window, waits for the launch's run to end, then offers VERSION (writes
//       LATEST_JSON) and returns to the foreground; prints the milliseconds until the window has
//       loaded the new bundle;
//   autoupdate_bench load RESOURCES CONTAINER FOLDER
//       opens the window the same way, then prints the milliseconds of one load of the bundle in
//       FOLDER (the first load of that bundle in the process, as the update's is).
// bench/auto-update.sh runs them and prints the ratios.
#include "updater/plugin/HalvioUpdaterPlugin.h"
#include "updater/plugin/UpdaterComponents.h"

#include <runtime/Bridge.h>
#include <runtime/webkit/WebKitBridgeViewController.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/NotificationCenter.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double nowNs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool pumpUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

int prepare(const fs::path& serviceRoot, const std::string& version, std::size_t assetBytes) {
  fs::create_directories(serviceRoot / "bundles");
  const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p id=\"which\">" + version +
                           "</p><script src=\"asset.js\"></script><script>"
                           "Halvio.Plugins.HalvioUpdater.notifyAppReady();</script></body></html>";
  std::string asset = "// " + std::string(assetBytes, 'a') + "\n";
  int error = 0;
  const std::string file = (serviceRoot / "bundles" / (version + ".zip")).string();
  zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return 1;
  for (const auto& [name, text] : {std::pair<std::string, const std::string*>{"index.html", &page}, {"asset.js", &asset}}) {
    zip_source_t* source = zip_source_buffer(archive, text->data(), text->size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) return 1;
  }
  return zip_close(archive) == 0 ? 0 : 1;
}

struct Window {
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;
  int loads = 0;  // load-finished events so far
};

void open(Window& w, const std::string& resources) {
  w.controller = runtime::webkit::WebKitBridgeViewController::create(resources);
  g_signal_connect(w.controller->webKitView(), "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   &w.loads);
  w.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(w.window), 800, 600);
  gtk_container_add(GTK_CONTAINER(w.window), w.controller->view());
  gtk_widget_show_all(w.window);
}

updater::plugin::UpdaterComponents* componentsOf(Window& w) {
  auto plugin = std::dynamic_pointer_cast<updater::plugin::HalvioUpdaterPlugin>(w.controller->bridge()->plugin("HalvioUpdater"));
  return plugin ? &updater::plugin::PluginInspection::components(*plugin) : nullptr;
}

int offer(Window& w, const fs::path& latestJson, const std::string& version) {
  auto* parts = componentsOf(w);
  if (!parts) return 1;
  if (!pumpUntil([&] { return w.loads > 0 && !parts->run.isDownloadInProgress(); })) return 1;
  const fs::path builtin = w.controller->serverBasePath();
  {
    std::ofstream(latestJson.string() + ".new") << "{\"version\": \"" << version << "\"}";
    fs::rename(latestJson.string() + ".new", latestJson);
  }
  const auto start = Clock::now();
  platform::NotificationCenter::defaultCenter().post(platform::notifications::kWillEnterForeground);
  int before = w.loads;
  if (!pumpUntil([&] { return w.controller->serverBasePath() != builtin && w.loads > before; })) return 1;
  std::printf("%.1f\n", msSince(start));
  return 0;
}

int load(Window& w, const std::string& folder) {
  auto* parts = componentsOf(w);
  if (!parts) return 1;
  if (!pumpUntil([&] { return w.loads > 0 && !parts->run.isDownloadInProgress(); })) return 1;
  const int before = w.loads;
  const auto start = Clock::now();
  w.controller->setServerBasePathWithPath(folder);
  if (!pumpUntil([&] { return w.loads > before; })) return 1;
  std::printf("%.1f\n", msSince(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = " prepare SERVICE_ROOT VERSION ASSET_BYTES | startup RESOURCES CONTAINER |"
                            " offer RESOURCES CONTAINER LATEST_JSON VERSION | load RESOURCES CONTAINER FOLDER\n";
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s%s", argv[0], usage.c_str());
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "prepare") return argc > 4 ? prepare(argv[2], argv[3], std::strtoull(argv[4], nullptr, 10)) : 2;
  if ((mode == "offer" && argc < 6) || (mode == "load" && argc < 5)) return 2;
  gtk_init(&argc, &argv);
  platform::dispatch::adoptMainThread();
  platform::Container::configure({argv[2], argv[3]});
  Window w;
  open(w, argv[2]);
  if (mode == "startup") {
    if (!pumpUntil([&] { return w.loads > 0; })) return 1;
    const char* start = std::getenv("HALVIO_BENCH_START_NS");
    if (!start) return 1;
    std::printf("%.1f\n", (nowNs() - std::atof(start)) / 1e6);
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 2;
  if (mode == "offer") status = offer(w, argv[4], argv[5]);
  else if (mode == "load") status = load(w, argv[4]);
  else std::fprintf(stderr, "usage: %s%s", argv[0], usage.c_str());
  // The figure is out: end here, without tearing down a window whose plugins still have work queued.
  std::fflush(stdout);
  std::_Exit(status);
}
