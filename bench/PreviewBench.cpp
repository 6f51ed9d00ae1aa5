// Previews and the web-view error reporter in the real window, one measurement per run:
//   preview_bench prepare SERVICE_ROOT ASSET_BYTES
//       writes SERVICE_ROOT/bundles/preview.zip: an index page that reports ready and an asset;
//   preview_bench link RESOURCES CONTAINER URL CHECKSUM
//       opens the window on its builtin page and waits for it; then a preview link reaches the
//       application and the page routes it as a tester's page does (startPreviewSession, download
//       of URL, set); prints the milliseconds from the link to the preview page's load event;
//   preview_bench load RESOURCES CONTAINER FOLDER
//       opens the window the same way and prints the milliseconds of one load of FOLDER;
//   preview_bench reporter FOLDER ROUNDS
//       two bare web views, one with the reporter's page script at document start and one without,
//       load FOLDER/index.html in turn ROUNDS times; prints the two median load times in ms.
// bench/preview.sh runs them and prints the ratios.
#include "WindowBenchSupport.h"
#include "updater/plugin/diagnostics/WebViewStatsReporter.h"

#include <runtime/SceneDelegateProxy.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace benchsupport;

int link(Window& w, const std::string& url, const std::string& checksum) {
  if (!pumpUntil([&] { return w.loads > 0; })) return 1;
  const fs::path builtin = w.controller->serverBasePath();
  const int before = w.loads;
  const std::string link = "drovik://preview/start?url=" + url;
  const std::string route =
      "(function () { var u = Halvio.Plugins.HalvioUpdater;"
      " u.startPreviewSession({name: 'bench'})"
      ".then(function () { return u.download({url: '" + url + "', version: '9.0.0', checksum: '" + checksum + "'}); })"
      ".then(function (b) { return u.set({id: b.id}); }); })(); null";
  const auto start = Clock::now();
  runtime::SceneDelegateProxy::shared().openURLContexts({}, {{link, nlohmann::json::object()}});
  webkit_web_view_evaluate_javascript(w.controller->webKitView(), route.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (!pumpUntil([&] { return w.controller->serverBasePath() != builtin && w.loads > before; })) return 1;
  std::printf("%.1f\n", msSince(start));
  return 0;
}

int load(Window& w, const std::string& folder) {
  if (!pumpUntil([&] { return w.loads > 0; })) return 1;
  return timeOneLoad(w, folder);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int reporter(const fs::path& folder, int rounds) {
  struct View {
    WebKitWebView* view;
    int loads = 0;
    std::vector<double> times;
  };
  View plain{WEBKIT_WEB_VIEW(webkit_web_view_new()), 0, {}}, reported{WEBKIT_WEB_VIEW(webkit_web_view_new()), 0, {}};
  WebKitUserScript* script = webkit_user_script_new(updater::plugin::WebViewStatsReporter::pageScript().c_str(),
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(reported.view), script);
  webkit_user_script_unref(script);
  for (View* v : {&plain, &reported}) {
    countLoads(v->view, &v->loads);
    showInWindow(GTK_WIDGET(v->view));
  }
  const std::string uri = "file://" + (folder / "index.html").string();
  // One load each first, so neither pays the web process's start-up in the figures.
  for (int round = -1; round < rounds; ++round)
    for (View* v : round % 2 ? std::vector<View*>{&plain, &reported} : std::vector<View*>{&reported, &plain}) {
      const int before = v->loads;
      const auto start = Clock::now();
      webkit_web_view_load_uri(v->view, uri.c_str());
      if (!pumpUntil([&] { return v->loads > before; })) return 1;
      if (round >= 0) v->times.push_back(msSince(start));
    }
  std::printf("%.3f %.3f\n", median(plain.times), median(reported.times));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = " prepare SERVICE_ROOT ASSET_BYTES | link RESOURCES CONTAINER URL CHECKSUM |"
                            " load RESOURCES CONTAINER FOLDER | reporter FOLDER ROUNDS\n";
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s%s", argv[0], usage.c_str());
    return 2;
  }
  const std::string mode = argv[1];
  if (mode == "prepare")
    return writeReadyBundle(fs::path(argv[2]) / "bundles" / "preview.zip", "preview", std::strtoull(argv[3], nullptr, 10));
  gtk_init(&argc, &argv);
  platform::dispatch::adoptMainThread();
  int status = 2;
  if (mode == "reporter") {
    status = reporter(argv[2], std::atoi(argv[3]));
  } else if ((mode == "link" && argc >= 6) || (mode == "load" && argc >= 5)) {
    platform::Container::configure({argv[2], argv[3]});
    Window w;
    open(w, argv[2]);
    status = mode == "link" ? link(w, argv[4], argv[5]) : load(w, argv[4]);
  } else {
    std::fprintf(stderr, "usage: %s%s", argv[0], usage.c_str());
  }
  // The figure is out: end here, without tearing down a window whose plugins still have work queued.
  std::fflush(stdout);
  std::_Exit(status);
}
