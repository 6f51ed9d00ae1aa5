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
#include "WindowBenchSupport.h"
#include "updater/plugin/HalvioUpdaterPlugin.h"
#include "updater/plugin/UpdaterComponents.h"

#include <runtime/Bridge.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/NotificationCenter.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using namespace benchsupport;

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
  return timeOneLoad(w, folder);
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
  if (mode == "prepare")
    return argc > 4 ? writeReadyBundle(fs::path(argv[2]) / "bundles" / (std::string(argv[3]) + ".zip"), argv[3],
                                       std::strtoull(argv[4], nullptr, 10))
                    : 2;
  if ((mode == "offer" && argc < 6) || (mode == "load" && argc < 5)) return 2;
  gtk_init(&argc, &argv);
  platform::dispatch::adoptMainThread();
  platform::Container::configure({argv[2], argv[3]});
  Window w;
  open(w, argv[2]);
  if (mode == "startup") {
    if (!pumpUntil([&] { return w.loads > 0; }) || !printMsSinceLaunch()) return 1;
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
