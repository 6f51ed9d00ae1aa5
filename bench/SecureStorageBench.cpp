// The page's secret store at scale, on the real secret service: a store of N keys (1,000 and
// 10,000) is filled, then one set, one read, a listing and a clear of them all are timed beside the
// floor, one search of the service that finds nothing at the same size. bench/secure-storage.sh runs
// it in a D-Bus session of its own.
#include <securestorage/KeychainWrapper.h>

#include <platform/Keychain.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using securestorage::KeychainWrapper;

double millisecondsOf(const std::function<void()>& body) {
  const auto start = Clock::now();
  body();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of `rounds` timings of `body`.
double median(int rounds, const std::function<void(int)>& body) {
  std::vector<double> times;
  for (int i = 0; i < rounds; ++i) times.push_back(millisecondsOf([&] { body(i); }));
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

void fail(const char* what) {
  std::fprintf(stderr, "secure_storage_bench: %s failed\n", what);
  std::exit(1);
}

void measure(int items) {
  const std::string appId = "org.halvio.bench.securestorage." + std::to_string(::getpid()) + "." + std::to_string(items);
  platform::Keychain keychain(appId);
  keychain.setTimeout(std::chrono::minutes(10));
  KeychainWrapper store(keychain);
  auto key = [](int i) { return "key." + std::to_string(i); };

  std::vector<double> fill;  // per set, by position
  for (int i = 0; i < items; ++i)
    fill.push_back(millisecondsOf([&] {
      if (!store.set("value of " + key(i), key(i), std::nullopt)) fail("set");
    }));
  auto meanOf = [&](int from, int to) {
    double sum = 0;
    for (int i = from; i < to; ++i) sum += fill[i];
    return sum / (to - from);
  };
  const double firstSets = meanOf(0, 100), lastSets = meanOf(items - 100, items);

  constexpr int kRounds = 21;
  const double floor = median(kRounds, [&](int) {
    if (keychain.copy(KeychainWrapper::kService, "absent").status != platform::Keychain::kItemNotFound) fail("search");
  });
  const double set = median(kRounds, [&](int i) {
    if (!store.set("again", key(i * 37 % items), std::nullopt)) fail("set");
  });
  const double get = median(kRounds, [&](int i) {
    if (!store.string(key(i * 53 % items))) fail("get");
  });
  std::size_t listed = 0;
  const double list = millisecondsOf([&] { listed = store.allKeys().keys.size(); });
  if (listed != static_cast<std::size_t>(items)) fail("list");
  const double clear = millisecondsOf([&] {
    if (store.removeKeys([](const std::string&) { return true; }) != platform::Keychain::kSuccess) fail("clear");
  });
  if (store.allKeys().status != platform::Keychain::kItemNotFound) fail("clear");

  std::printf("| %6d | %8.2f | %8.2f | %7.2f | %6.2f (%4.1fx) | %6.2f (%4.1fx) | %8.0f | %8.0f |\n", items, firstSets,
              lastSets, floor, set, set / floor, get, get / floor, list, clear);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes{1000, 10000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  }
  std::printf("| items | first 100 sets (ms each) | last 100 sets (ms each) | one search (floor, ms) | set (ms) | get (ms) | list all (ms) | clear all (ms) |\n");
  std::printf("|---|---|---|---|---|---|---|---|\n");
  for (int items : sizes) measure(items);
  return 0;
}
