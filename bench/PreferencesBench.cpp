// The page's preferences as the page calls them (headless host, the real defaults store on the
// disk of the temporary folder): awaited sets one after another, and 1,000 sets sent at once and
// waited for together. Beside each figure, how many of the answered values a new store over the
// file finds at the moment of the last answer. bench/preferences.sh runs it.
#include <preferences/PreferencesPlugin.h>

#include <platform/Dispatch.h>
#include <platform/UserDefaults.h>
#include <platform/testing/TempDir.h>
#include <runtime/HeadlessHost.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Ends the process with status 1 from wherever it is called, so a failed set never reaches the
// results table.
void fail(const std::string& what) {
  std::fprintf(stderr, "preferences_bench: %s\n", what.c_str());
  std::exit(1);
}

double since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// How many of `keys` a fresh store over `file` holds.
int storedOf(const std::filesystem::path& file, const std::vector<std::string>& keys) {
  // The store is built anew from the path, so the count rests on what the file yields and not on
  // what the running store has in memory. Keys are looked up under the prefix, while the page
  // sends them bare; each hit adds 1.
  json all = platform::UserDefaults(file).dictionaryRepresentation();
  int n = 0;
  for (const auto& key : keys) n += all.contains("HalvioStorage." + key);
  return n;
}

// Sorts its own copy, so the caller's order stays. The list must not be empty; with five rounds it
// takes index 2, the third smallest.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Must be above 0, because each round's time is divided by it.
  const int sequential = argc > 1 ? std::atoi(argv[1]) : 200;
  const int parallel = argc > 2 ? std::atoi(argv[2]) : 1000;
  constexpr int kRounds = 5;
  // Locals are destroyed in reverse order: the host goes before the defaults, and this loop goes
  // last.
  platform::dispatch::MainLoopThread mainLoop;
  platform::testing::TempDir dir{"halvio-preferences-bench"};
  const auto file = dir / "org.halvio.bench.json";
  platform::UserDefaults defaults(file);
  runtime::HeadlessHost host;
  host.registerPlugin(std::make_shared<preferences::PreferencesPlugin>(defaults));
  host.start();
  const std::string value(64, 'v');

  std::vector<double> perSet, together;
  int storedOne = 0, storedAll = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::string> keys;
    auto start = Clock::now();
    for (int i = 0; i < sequential; ++i) {
      // The round is part of the key, as in "seq.2.17", so a value left by an earlier round can't
      // be counted as stored in this one.
      keys.push_back("seq." + std::to_string(round) + "." + std::to_string(i));
      auto result = host.call("Preferences", "set", {{"key", keys.back()}, {"value", value}});
      if (!result.success) fail("set: " + result.errorMessage);
    }
    perSet.push_back(since(start) / sequential);
    storedOne += storedOf(file, keys);

    keys.clear();
    // Taken before the first send, so answers that arrive while later sets are still being sent
    // count too.
    const std::size_t before = host.receivedMessages().size();
    start = Clock::now();
    for (int i = 0; i < parallel; ++i) {
      keys.push_back("par." + std::to_string(round) + "." + std::to_string(i));
      host.sendRawMessage({{"type", "call"},
                           {"callbackId", "bench-" + keys.back()},
                           {"pluginId", "Preferences"},
                           {"methodName", "set"},
                           {"options", {{"key", keys.back()}, {"value", value}}}});
    }
    for (;;) {
      auto received = host.receivedMessages();
      // If 200 messages were there before, 1,000 sets are done at 1,200. Polling every 200
      // microseconds adds about that much to the time.
      if (received.size() >= before + parallel) {
        for (std::size_t i = before; i < received.size(); ++i)
          if (!received[i].value("success", false)) fail("a parallel set failed: " + received[i].dump());
        break;
      }
      // Milliseconds, so two minutes from the first send.
      if (since(start) > 120000) fail("the parallel sets were not all answered");
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // The time is taken before the file is read back, which keeps that read out of the figure.
    together.push_back(since(start));
    storedAll += storedOf(file, keys);
  }

  std::printf("| %d awaited sets one after another (ms per set, median of %d) | stored at the answer "
              "| %d sets at once (ms for all, median of %d) | stored at the last answer |\n",
              sequential, kRounds, parallel, kRounds);
  std::printf("|---|---|---|---|\n");
  // Times are medians over the rounds, stored counts are sums: by default out of 200 * 5 = 1,000
  // and 1,000 * 5 = 5,000.
  std::printf("| %.3f | %d / %d | %.1f | %d / %d |\n", median(perSet), storedOne, sequential * kRounds, median(together),
              storedAll, parallel * kRounds);
  return 0;
}
