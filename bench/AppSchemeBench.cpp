// The app scheme beside a loopback nginx and beside its own floor, in one window, one process:
//   app_scheme_bench --prepare WORK MEGABYTES SMALL_COUNT SMALL_BYTES
//   app_scheme_bench WORK NGINX_BASE RUNS SMALL_COUNT WIDTH
// --prepare writes WORK/resources: the page, public/big.bin (MEGABYTES of random bytes) and
// public/small/<i>.bin (SMALL_COUNT files of SMALL_BYTES), which nginx serves at NGINX_BASE too.
// Each of RUNS rounds fetches, in this order and from the same page of app://localhost:
//   - the big file from the app scheme, from nginx, and from the floor: a second custom scheme that
//     answers the same bytes from memory, so it costs only WebKit's own custom-scheme path;
//   - the small files, WIDTH at a time, from the app scheme and from nginx;
//   - the big file cold, from the app scheme and from nginx: before each, this file's pages are
//     dropped from the page cache (posix_fadvise DONTNEED on the bench's own file, never the
//     machine's caches), so the body comes from the disk.
// The page reads every body to its end (the big file as a stream, counting bytes) with the cache
// off, and takes each time with performance.now. This process's resident memory is sampled while
// a scheme streams the big file. Prints a table (min / median / max over the rounds, ratios
// taken round by round) and one SUMMARY line; rss_mib is the most this process's memory grew while
// the app scheme streamed the big file, warm or cold, over what it held when that transfer began.
// The longest turn of this process's main loop while the app scheme streams the big file is taken
// too: a read there that waits for the disk would show in it.
// bench/app-scheme-speed.sh runs it.
#include "PageBenchSupport.h"
#include "PairedRuns.h"
#include "WindowBenchSupport.h"

#include <runtime/webkit/WebKitBridgeViewController.h>

#include <platform/Dispatch.h>

#include <fcntl.h>
#include <gtk/gtk.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using benchsupport::ratios;
using benchsupport::residentKb;
using benchsupport::spreadOf;

namespace {

constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><script>
window.bench = {};
window.timeBig = function (key, url) {
  window.bench[key] = null;
  var start = performance.now();
  fetch(url, {cache: 'no-store'}).then(function (r) {
    var reader = r.body.getReader(), bytes = 0;
    function pump() {
      return reader.read().then(function (chunk) {
        if (chunk.done) return bytes;
        bytes += chunk.value.length;
        return pump();
      });
    }
    return pump();
  }).then(function (bytes) { window.bench[key] = {ms: performance.now() - start, bytes: bytes}; },
          function (e) { window.bench[key] = {error: String(e)}; });
};
window.timeSmall = function (key, base, count, width) {
  window.bench[key] = null;
  var start = performance.now(), next = 0, bytes = 0;
  function worker() {
    if (next >= count) return Promise.resolve();
    var i = next++;
    return fetch(base + 'small/' + i + '.bin', {cache: 'no-store'})
        .then(function (r) { return r.arrayBuffer(); })
        .then(function (b) { bytes += b.byteLength; return worker(); });
  }
  var workers = [];
  for (var w = 0; w < width; ++w) workers.push(worker());
  Promise.all(workers).then(function () { window.bench[key] = {ms: performance.now() - start, bytes: bytes}; },
                            function (e) { window.bench[key] = {error: String(e)}; });
};
</script></head><body>bench</body></html>)";

int prepare(const fs::path& work, std::size_t megabytes, int smallCount, std::size_t smallBytes) {
  const fs::path publicFolder = work / "resources" / "public";
  fs::create_directories(publicFolder / "small");
  std::ofstream(publicFolder / "index.html") << kPage;
  std::ofstream(work / "resources" / "halvio.config.json") << "{}";
  benchsupport::makeRandomFile(publicFolder / "big.bin", megabytes);
  std::string bytes(smallBytes, 's');
  for (int i = 0; i < smallCount; ++i) std::ofstream(publicFolder / "small" / (std::to_string(i) + ".bin")) << bytes;
  return 0;
}

// Drops `file`'s pages from the page cache; the share of them still there after (0 to 1), or a
// negative number when that could not be done.
double dropFromCache(const fs::path& file) {
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  double left = -1;
  const auto size = static_cast<std::size_t>(fs::file_size(file));
  if (fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0) {
    void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    if (map != MAP_FAILED) {
      const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), pages = (size + page - 1) / page;
      std::vector<unsigned char> resident(pages);
      if (mincore(map, size, resident.data()) == 0) {
        std::size_t in = 0;
        for (unsigned char r : resident) in += r & 1;
        left = static_cast<double>(in) / static_cast<double>(pages);
      }
      munmap(map, size);
    }
  }
  close(fd);
  return left;
}

// The floor's scheme: the big file's bytes from memory, with the headers the app scheme sends.
GBytes* gFloorBytes = nullptr;

void serveFloor(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_bytes(gFloorBytes);
  const gsize size = g_bytes_get_size(gFloorBytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, "application/octet-stream");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/octet-stream");
  soup_message_headers_append(headers, "Content-Length", std::to_string(size).c_str());
  soup_message_headers_append(headers, "Accept-Ranges", "bytes");
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", "*");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

struct Bench {
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> controller;
  GtkWidget* window = nullptr;

  std::optional<std::string> evaluate(const std::string& script) {
    std::optional<std::string> result;
    bool done = false;
    controller->webView()->evaluateJavaScript(script, [&](const runtime::JavaScriptResult& r) {
      result = r.error ? "error: " + *r.error : r.value.dump();
      done = true;
    });
    benchsupport::pumpUntil([&] { return done; });
    return result;
  }

  // Starts `script`, then waits for window.bench[key]; its milliseconds, or a negative number.
  // `sample` runs at every turn of the main loop meanwhile.
  double run(const std::string& script, const std::string& key, std::size_t expectedBytes,
             const std::function<void()>& sample = [] {}) {
    evaluate(script + "; null");
    nlohmann::json value;
    bool asked = false, answered = false;
    const bool ok = benchsupport::pumpUntil([&] {
      sample();
      if (!asked) {
        asked = true;
        answered = false;
        controller->webView()->evaluateJavaScript("window.bench[" + nlohmann::json(key).dump() + "]",
                                                  [&](const runtime::JavaScriptResult& r) {
                                                    value = r.value;
                                                    answered = true;
                                                  });
      }
      if (!answered) return false;
      asked = false;
      return value.is_object();
    });
    if (!ok || value.contains("error") || value.value("bytes", 0.0) != static_cast<double>(expectedBytes)) {
      std::fprintf(stderr, "%s failed: %s\n", key.c_str(), value.dump().c_str());
      return -1;
    }
    return value.value("ms", -1.0);
  }
};

void row(const char* label, const std::vector<double>& values, const char* unit) {
  const auto s = spreadOf(values);
  std::printf("| %-52s | %9.3f | %9.3f | %9.3f | %s\n", label, s.min, s.median, s.max, unit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--prepare")
    return prepare(argv[2], std::stoul(argv[3]), std::atoi(argv[4]), std::stoul(argv[5]));
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s --prepare WORK MEGABYTES SMALL_COUNT SMALL_BYTES\n"
                         "       %s WORK NGINX_BASE RUNS SMALL_COUNT WIDTH\n", argv[0], argv[0]);
    return 2;
  }
  const fs::path work = argv[1];
  const std::string nginx = std::string(argv[2]) + "/";
  const int runs = std::atoi(argv[3]), smallCount = std::atoi(argv[4]), width = std::atoi(argv[5]);
  const fs::path publicFolder = work / "resources" / "public";
  const std::size_t bigBytes = fs::file_size(publicFolder / "big.bin");
  std::size_t smallTotal = 0;
  for (int i = 0; i < smallCount; ++i) smallTotal += fs::file_size(publicFolder / "small" / (std::to_string(i) + ".bin"));

  gtk_init(&argc, &argv);
  platform::dispatch::adoptMainThread();
  {
    std::ifstream in(publicFolder / "big.bin", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    gFloorBytes = g_bytes_new(bytes.data(), bytes.size());
  }
  Bench bench;
  bench.controller = runtime::webkit::WebKitBridgeViewController::create(work / "resources");
  WebKitWebContext* context = webkit_web_view_get_context(bench.controller->webKitView());
  webkit_web_context_register_uri_scheme(context, "benchfloor", serveFloor, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(webkit_web_context_get_security_manager(context), "benchfloor");
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "benchfloor");
  bench.window = benchsupport::showInWindow(bench.controller->view());
  if (!benchsupport::pumpUntil([&] { return bench.evaluate("typeof window.timeBig === 'function'") == "true"; })) {
    std::fprintf(stderr, "the page did not load\n");
    return 1;
  }

  std::map<std::string, std::vector<double>> ms;
  // This process's memory at its highest while a scheme streams the big file, above what it held
  // when that transfer began, the most of any round: the app scheme's, the floor's. What earlier
  // transfers freed goes back to the system first, so that it neither hides nor counts as growth.
  long appGrowthKb = 0, floorGrowthKb = 0;
  // The most of the big file's pages left in memory after a drop, of any round.
  double mostLeft = 0;
  const auto cold = [&]() {
    // A page still in use elsewhere stays (pages nginx sent by sendfile stay a while): what stays
    // is told.
    const double left = dropFromCache(publicFolder / "big.bin");
    mostLeft = left < 0 ? 1 : std::max(mostLeft, left);
  };
  const auto growth = [](long& most) -> std::function<void()> {
    malloc_trim(0);
    const long start = residentKb();
    return [&most, start] { most = std::max(most, residentKb() - start); };
  };
  // The longest turn of the main loop while a transfer runs, in milliseconds, into `longest`.
  const auto turns = [](double& longest) -> std::function<void()> {
    longest = 0;
    auto last = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    return [&longest, last] {
      const auto now = std::chrono::steady_clock::now();
      longest = std::max(longest, std::chrono::duration<double, std::milli>(now - *last).count());
      *last = now;
    };
  };
  const auto both = [](std::function<void()> a, std::function<void()> b) -> std::function<void()> {
    return [a, b] { a(); b(); };
  };
  const std::string app = "app://localhost/";
  for (int round = 0; round <= runs; ++round) {  // round 0 warms the page cache, nginx and the web process
    std::map<std::string, double> now, turn;
    now["app big"] = bench.run("timeBig('app big', '" + app + "big.bin')", "app big", bigBytes,
                               both(growth(appGrowthKb), turns(turn["warm"])));
    now["nginx big"] = bench.run("timeBig('nginx big', '" + nginx + "big.bin')", "nginx big", bigBytes);
    now["floor big"] = bench.run("timeBig('floor big', 'benchfloor://localhost/big.bin')", "floor big", bigBytes,
                                 growth(floorGrowthKb));
    now["app small"] = bench.run("timeSmall('app small', '" + app + "', " + std::to_string(smallCount) + ", " +
                                     std::to_string(width) + ")", "app small", smallTotal);
    now["nginx small"] = bench.run("timeSmall('nginx small', '" + nginx + "', " + std::to_string(smallCount) + ", " +
                                       std::to_string(width) + ")", "nginx small", smallTotal);
    cold();
    now["app cold"] = bench.run("timeBig('app cold', '" + app + "big.bin')", "app cold", bigBytes,
                                both(growth(appGrowthKb), turns(turn["cold"])));
    cold();
    now["nginx cold"] = bench.run("timeBig('nginx cold', '" + nginx + "big.bin')", "nginx cold", bigBytes);
    for (const auto& [key, value] : now)
      if (value < 0) return 1;
    if (round == 0) continue;
    for (const auto& [key, value] : now) ms[key].push_back(value);
    for (const auto& [key, value] : turn) ms["turn " + key].push_back(value);
  }
  const double appGrowth = static_cast<double>(appGrowthKb) / 1024.0;
  const double floorGrowth = static_cast<double>(floorGrowthKb) / 1024.0;

  const double mib = static_cast<double>(bigBytes) / (1 << 20);
  std::printf("%d rounds in one window: a %.0f MiB file, then %d files of %zu bytes %d at a time; every body read to its end\n",
              runs, mib, smallCount, smallCount ? smallTotal / smallCount : 0, width);
  std::printf("| %-52s | %9s | %9s | %9s |\n", "figure", "min", "median", "max");
  row("big file: app scheme", ms["app big"], "ms");
  row("big file: loopback nginx", ms["nginx big"], "ms");
  row("big file: floor (the same bytes from memory, a scheme)", ms["floor big"], "ms");
  row("small files: app scheme", ms["app small"], "ms");
  row("small files: loopback nginx", ms["nginx small"], "ms");
  row("big file, cold cache: app scheme", ms["app cold"], "ms");
  row("big file, cold cache: loopback nginx", ms["nginx cold"], "ms");
  std::printf("| %-52s | %9.1f %% of its pages at most\n", "big file left in memory after a drop", 100 * mostLeft);
  row("main loop's longest turn, app scheme, big file", ms["turn warm"], "ms");
  row("main loop's longest turn, app scheme, big file cold", ms["turn cold"], "ms");
  std::printf("| %-52s | %9.1f MiB (the floor's: %.1f MiB)\n", "shell memory: most growth in a transfer, app scheme",
              appGrowth, floorGrowth);
  const auto bigRatio = ratios(ms["app big"], ms["nginx big"]);
  const auto floorRatio = ratios(ms["app big"], ms["floor big"]);
  const auto floorNginx = ratios(ms["floor big"], ms["nginx big"]);
  const auto smallRatio = ratios(ms["app small"], ms["nginx small"]);
  const auto coldRatio = ratios(ms["app cold"], ms["nginx cold"]);
  const auto coldFloor = ratios(ms["app cold"], ms["floor big"]);
  row("ratio: big, app scheme / nginx", bigRatio, "(goal <= 1.0, or the floor's)");
  row("ratio: big, app scheme / floor", floorRatio, "(goal <= 1.1)");
  row("ratio: big, floor / nginx", floorNginx, "(what WebKit's scheme path costs)");
  row("ratio: small, app scheme / nginx", smallRatio, "(goal <= 1.0)");
  row("ratio: big cold, app scheme / nginx", coldRatio, "(both read the disk)");
  row("ratio: big cold, app scheme / floor", coldFloor, "(the disk's cost beside memory)");
  std::printf("SUMMARY big_ratio=%.3f small_ratio=%.3f big_floor_ratio=%.3f cold_ratio=%.3f rss_mib=%.1f\n",
              spreadOf(bigRatio).median, spreadOf(smallRatio).median, spreadOf(floorRatio).median,
              spreadOf(coldRatio).median, appGrowth);

  gtk_widget_destroy(bench.window);
  bench.controller.reset();
  g_bytes_unref(gFloorBytes);
  return 0;
}
