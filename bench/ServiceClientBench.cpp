// The update-service client against the local update service on 127.0.0.1:
//   - statistics: 2,000 events through the queue (ten full batches of 200) until the service has
//     accepted each;
//   - requests: 1,000 small GETs through the engine's HTTP session, beside
//     `curl --parallel --parallel-max 16` fetching the same URLs, and the ratio of the two.
#include "BenchWorkspace.h"
#include "updater/DrovikUpdater.h"

#include "updateserver/UpdateServer.h"

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/Log.h>
#include <platform/UserDefaults.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr int kRequests = 1000;
constexpr int kEvents = 2000;
// kEvents has to stay a multiple of this, since the sending loop steps by whole batches: 2000 /
// 200 gives 10, but 2,100 events would send 11 batches, 2,200 events, and still be counted as
// 2,100.
constexpr int kBatch = 200;

// Members are built in this order and destroyed in reverse, so the server goes before the
// workspace whose folder it serves, and the main loop outlives both.
struct Environment {
  platform::log::Capture quiet;
  platform::dispatch::MainLoopThread mainLoop;
  benchsupport::Workspace workspace{"drovik-bench"};
  updateserver::UpdateServer server;
  std::string smallUrl;

  Environment() {
    benchsupport::writeFile(workspace.serviceRoot() / "channels" / "production" / "latest.json", R"({"version": "1.0.0"})");
    benchsupport::writeFile(workspace.serviceRoot() / "files" / "small.txt", std::string(512, 's'));
    server.start(workspace.serviceRoot());
    smallUrl = server.baseUrl() + "/files/small.txt";
  }
};

std::unique_ptr<Environment> shared;  // made on first use, ended by main

// Each benchmark calls this before its timed loop, which keeps the set-up out of the measurements.
// Creation takes no lock; no benchmark here is registered with several threads.
Environment& environment() {
  if (!shared) shared = std::make_unique<Environment>();
  return *shared;
}

void StatisticsThroughTheQueue(benchmark::State& state) {
  auto& env = environment();
  auto core = env.workspace.makeCore();
  core->setPluginVersion("1.0.0");
  core->setStatsUrl(env.server.baseUrl() + "/stats");
  for (auto _ : state) {
    for (int sent = 0; sent < kEvents; sent += kBatch) {
      // Shared with the callback, which may still signal after the wait below has timed out and
      // this scope is gone.
      auto accepted = std::make_shared<platform::dispatch::Semaphore>(0);
      for (int i = 0; i < kBatch; ++i) {
        std::function<void()> onSent;
        // Only the last event of a batch, i = 199, carries a callback, so one signal ends the wait
        // for the batch.
        if (i == kBatch - 1) onSent = [accepted] { accepted->signal(); };
        core->sendStats("bench_event", "1.0.0", "", std::nullopt, std::move(onSent));
      }
      // sync returns once flushStats has run, so the 30 seconds below cover only the wait for the
      // service's answer.
      platform::dispatch::mainQueue().sync([&] { core->flushStats(); });
      if (!accepted->waitFor(std::chrono::seconds(30))) {
        state.SkipWithError("the service did not accept a batch");
        break;
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kEvents);
  core->shutdown();
}
// Real time, because the work is done largely off the benchmark's own thread, whose CPU time would
// miss it.
BENCHMARK(StatisticsThroughTheQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

void SessionGets(benchmark::State& state) {
  auto& env = environment();
  auto core = env.workspace.makeCore();
  core->setPluginVersion("1.0.0");
  auto session = core->httpSession();
  auto queue = platform::dispatch::makeSerialQueue("bench.answers");
  updater::HttpRequest request;
  request.url = env.smallUrl;
  request.timeoutSeconds = 20;
  for (auto _ : state) {
    auto done = std::make_shared<platform::dispatch::Semaphore>(0);
    auto failures = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < kRequests; ++i)
      session->data(request, *queue, [done, failures](updater::HttpSession::DataResult r) {
        // The failure is counted before the signal, so the count is final once the loop below has
        // taken all kRequests signals.
        if (r.error || !r.response || r.response->statusCode != 200) ++*failures;
        done->signal();
      });
    for (int i = 0; i < kRequests; ++i) done->wait();
    if (*failures > 0) state.SkipWithError("some requests failed");
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(SessionGets)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlParallelGets(benchmark::State& state) {
  auto& env = environment();
  const fs::path config = env.workspace.base() / "curl-urls.txt";
  {
    std::ofstream out(config);
    for (int i = 0; i < kRequests; ++i) out << "url = \"" << env.smallUrl << "\"\noutput = \"/dev/null\"\n";
  }
  // Without --fail curl would exit with 0 on an HTTP error status. The process start is part of
  // each timed iteration.
  const std::string command = "curl --silent --no-progress-meter --fail --parallel --parallel-max 16 --config '" + config.string() + "'";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(CurlParallelGets)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the mean real time of each benchmark, to print the session-to-curl ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The quotient is in seconds whatever unit a benchmark displays. Failed runs are left out, and
    // a later run of the same name replaces the earlier one.
    for (const auto& run : runs)
      if (!run.error_occurred && run.iterations > 0)
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatio() const {
    // The "/real_time" suffix comes from UseRealTime in the registration; without it the lookup
    // finds nothing.
    const double session = secondsOf("SessionGets/real_time");
    const double curl = secondsOf("CurlParallelGets/real_time");
    // Zero means that a benchmark was filtered out or failed, so no ratio is printed.
    if (session <= 0 || curl <= 0) return;
    // For example, 0.150 s against 0.100 s prints 150.0 ms, 100.0 ms and 1.50; above 1 the session
    // is the slower.
    std::printf("\n%d GETs: session %.1f ms, curl --parallel-max 16 %.1f ms, session/curl = %.2f\n", kRequests,
                session * 1000, curl * 1000, session / curl);
  }

 private:
  // The median of repetitions when there are some, else the single run.
  double secondsOf(const std::string& name) const {
    for (const auto& key : {name + "_median", name}) {
      const auto found = seconds_.find(key);
      if (found != seconds_.end()) return found->second;
    }
    return 0;
  }

  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatio();
  benchmark::Shutdown();
  // Ends the server and the main loop while main still runs, not during static destruction; does
  // nothing if no benchmark made them.
  shared.reset();
  return 0;
}
