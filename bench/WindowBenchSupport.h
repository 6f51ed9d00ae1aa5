// What the benchmarks that open the application's window and time its page loads share: the main
// loop pumped until a condition holds, a window whose load events are counted, the time since the
// launcher started the process, one timed load of a folder, and a bundle that reports ready.
#pragma once

#include <runtime/webkit/WebKitBridgeViewController.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <zip.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace benchsupport {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Runs the main loop until `condition` holds; false when `timeout` passed first.
inline bool pumpUntil(const std::function<bool()>& condition, std::chrono::seconds timeout = std::chrono::seconds(120)) {
  auto deadline = Clock::now() + timeout;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Prints the milliseconds from HALVIO_BENCH_START_NS (the launcher's wall clock before exec) to now;
// false when the launcher did not set it.
inline bool printMsSinceLaunch() {
  const char* start = std::getenv("HALVIO_BENCH_START_NS");
  if (!start) return false;
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  const double nowNs = static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
  std::printf("%.1f\n", (nowNs - std::atof(start)) / 1e6);
  return true;
}

// Adds one to *loads at each load-finished event of `view`.
inline void countLoads(WebKitWebView* view, int* loads) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) ++*static_cast<int*>(data);
                   }),
                   loads);
}

// A shown 800x600 top-level window holding `child`.
inline GtkWidget* showInWindow(GtkWidget* child) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), child);
  gtk_widget_show_all(window);
  return window;
}

// The application's window on `resources`, as the shell opens it.
struct Window {
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;
  int loads = 0;  // load-finished events so far
};

inline void open(Window& w, const std::string& resources) {
  w.controller = runtime::webkit::WebKitBridgeViewController::create(resources);
  countLoads(w.controller->webKitView(), &w.loads);
  w.window = showInWindow(w.controller->view());
}

// Points the window at `folder` and prints the milliseconds until that page has loaded; 0, or 1
// when it did not load in time (an exit status).
inline int timeOneLoad(Window& w, const std::string& folder) {
  const int before = w.loads;
  const auto start = Clock::now();
  w.controller->setServerBasePathWithPath(folder);
  if (!pumpUntil([&] { return w.loads > before; })) return 1;
  std::printf("%.1f\n", msSince(start));
  return 0;
}

// `zipFile`: an index page that shows `which` and reports ready, and an asset of about
// `assetBytes` bytes that it loads; 0, or 1 when the archive could not be written (an exit status).
inline int writeReadyBundle(const std::filesystem::path& zipFile, const std::string& which, std::size_t assetBytes) {
  std::filesystem::create_directories(zipFile.parent_path());
  const std::string page = "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p id=\"which\">" + which +
                           "</p><script src=\"asset.js\"></script><script>"
                           "Halvio.Plugins.HalvioUpdater.notifyAppReady();</script></body></html>";
  std::string asset = "// " + std::string(assetBytes, 'a') + "\n";
  int error = 0;
  zip_t* archive = zip_open(zipFile.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (!archive) return 1;
  for (const auto& [name, text] : {std::pair<std::string, const std::string*>{"index.html", &page}, {"asset.js", &asset}}) {
    zip_source_t* source = zip_source_buffer(archive, text->data(), text->size(), 0);
    if (!source || zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE) < 0) return 1;
  }
  return zip_close(archive) == 0 ? 0 : 1;
}

}  // namespace benchsupport
