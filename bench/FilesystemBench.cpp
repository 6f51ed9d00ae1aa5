// The file-system plugin from a page in the real window, beside the plain tools on the same files:
//   1. readFileInChunks of a large file (FS_BENCH_MB, default 200) beside `cat file > /dev/null`:
//      MB/s of each, and the peak memory of this process and of the web process during the read;
//   2. writeFile then readFile of 1,000 small files beside the same through the shell: calls/s.
// Run it under a display (bench/filesystem-vs-shell.sh starts Xvfb when there is none).
#include "PageBenchSupport.h"
#include "PageWindow.h"

#include <platform/Container.h>
#include <platform/testing/TempDir.h>

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using pagewindow::PageWindow;

namespace {

// The parent folders are made first, since an ofstream creates only the file itself. The stream is
// a temporary, closed at the end of its statement, so the text is written out before the function
// returns.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// The time covers starting the shell as well as the command's work. A failing command is only
// reported on stderr, and the time it took is still returned.
double runShell(const std::string& command) {
  auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds(start);
}

// A /proc/<pid>/status field in kB.
long statusKb(const std::string& pid, const char* field) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  // `field` has to include its colon, as the number is parsed right after the prefix; atol skips
  // the padding and stops at " kB".
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  // Reached when the process has already exited or the field is absent, so such a process adds
  // nothing to a sum.
  return 0;
}

// Gives an empty string for a process that has gone, which ends the climb in descendantsRssKb.
std::string parentOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("PPid:", 0) == 0) return std::to_string(std::atol(line.c_str() + 5));
  return "";
}

// The resident memory of this process's descendants (the web and network processes).
long descendantsRssKb() {
  std::string self = std::to_string(getpid());
  long total = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string pid = entry.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    // Climbs from each process through its parents, so a grandchild started by a helper process
    // counts too. The climb begins at the parent, which leaves this process itself out of the
    // total, and ends at pid 0 or 1.
    for (std::string p = parentOf(pid); !p.empty() && p != "0" && p != "1"; p = parentOf(p))
      if (p == self) {
        total += statusKb(pid, "VmRSS:");
        break;
      }
  }
  return total;
}

}  // namespace

int main() {
  std::size_t megabytes = std::getenv("FS_BENCH_MB") ? std::strtoul(std::getenv("FS_BENCH_MB"), nullptr, 10) : 200;
  platform::testing::TempDir tmp("halvio-fsbench");
  fs::path resources = tmp / "resources";
  writeText(resources / "Info.json", R"({"CFBundleIdentifier": "org.halvio.fsbench"})");
  writeText(resources / "halvio.config.json", "{}");
  writeText(resources / "public" / "index.html", "<!doctype html><meta charset=\"utf-8\"><p>bench</p>");
  // The container is given its folders before shared() is asked for the documents folder, where
  // the big file is made.
  platform::Container::configure({resources, tmp / "root"});
  fs::path documents = platform::Container::shared().documents();
  fs::path big = documents / "big.bin";
  benchsupport::makeRandomFile(big, megabytes);

  PageWindow::initialiseMainThread();
  PageWindow window(resources);
  // Sizes are counted in MiB but speeds printed in units of 1e6 bytes: 200 gives 209,715,200
  // bytes, or about 210 MB.
  double bytes = static_cast<double>(megabytes) * 1024 * 1024;

  // 1. One chunked read of the whole file; the page keeps only the running count.
  double catSeconds = runShell("cat '" + big.string() + "' > /dev/null");
  long uiBefore = statusKb("self", "VmRSS:");
  long webBefore = descendantsRssKb();
  // Starts at the level before the read, so the peak can't come out below it. Only the sampler
  // writes it until the join.
  std::atomic<long> webPeak{webBefore};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling) {
      long now = descendantsRssKb();
      if (now > webPeak) webPeak = now;
      // A rise in memory shorter than this interval can fall between two samples.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto start = Clock::now();
  // An empty chunk marks the end of the file. Sizes are worked out from the base64 length without
  // decoding: a full chunk of 1,048,576 bytes arrives as 1,398,104 characters ending in "==", and
  // 1,398,104 / 4 * 3 - 2 gives 1,048,576 again.
  window.eval(R"(
    window.readBytes = 0; window.readDone = null;
    Halvio.Plugins.Filesystem.readFileInChunks({path: 'big.bin', directory: 'DOCUMENTS', chunkSize: 1048576},
      function (r, e) {
        if (e) { window.readDone = {error: e.message}; return; }
        if (r.data === '') { window.readDone = {bytes: window.readBytes}; return; }
        var d = r.data, pad = d.endsWith('==') ? 2 : d.endsWith('=') ? 1 : 0;
        window.readBytes += d.length / 4 * 3 - pad;
      });
    null)");
  json done = window.waitFor("window.readDone", std::chrono::minutes(10));
  double readSeconds = seconds(start);
  // Cleared before the join, which would otherwise never return. The read's time is already taken,
  // so the sampler's last sleep isn't part of it.
  sampling = false;
  sampler.join();
  // The kernel keeps this high-water mark itself, so this process needs no sampling.
  long uiPeak = statusKb("self", "VmHWM:");

  std::printf("readFileInChunks of %zu MB from the page: %.2f s, %.0f MB/s (page counted %s bytes)\n", megabytes,
              readSeconds, bytes / 1e6 / readSeconds, done.dump().c_str());
  std::printf("cat file > /dev/null:                   %.2f s, %.0f MB/s\n", catSeconds, bytes / 1e6 / catSeconds);
  std::printf("ratio (bridge / cat time):              %.1f\n", readSeconds / catSeconds);
  std::printf("this process: %.1f MiB before, peak %.1f MiB (VmHWM, includes start-up)\n", uiBefore / 1024.0,
              uiPeak / 1024.0);
  std::printf("web and network processes: %.1f MiB before, peak %.1f MiB\n", webBefore / 1024.0, webPeak / 1024.0);

  // 2. 1,000 small files written, then read, one call after another.
  constexpr int kFiles = 1000;
  auto smallStart = Clock::now();
  // Each call is awaited before the next, so this measures round trips, not parallel throughput.
  // The page takes the times itself, in milliseconds turned into seconds, which keeps the wait for
  // the result out of them. The literal 1000 has to match kFiles and the shell's `seq 0 999`.
  window.eval(R"(
    window.smallDone = null;
    (async function () {
      var F = Halvio.Plugins.Filesystem, t0 = performance.now();
      for (var i = 0; i < 1000; i++)
        await F.writeFile({path: 'small/f' + i + '.txt', directory: 'DOCUMENTS', data: 'file ' + i, encoding: 'utf8', recursive: true});
      var t1 = performance.now();
      for (var j = 0; j < 1000; j++)
        await F.readFile({path: 'small/f' + j + '.txt', directory: 'DOCUMENTS', encoding: 'utf8'});
      window.smallDone = {write: (t1 - t0) / 1000, read: (performance.now() - t1) / 1000};
    })().catch(function (e) { window.smallDone = {error: e.message}; });
    null)");
  json small = window.waitFor("window.smallDone", std::chrono::minutes(5));
  (void)smallStart;
  fs::path shellFolder = tmp / "shell";
  fs::create_directories(shellFolder);
  // One shell runs the whole loop. Its printf is normally a builtin, whereas the read loop below
  // starts a cat process for each file.
  double shellWrite = runShell("cd '" + shellFolder.string() +
                               "' && for i in $(seq 0 999); do printf 'file %s' $i > f$i.txt; done");
  double shellRead = runShell("cd '" + shellFolder.string() + "' && for i in $(seq 0 999); do cat f$i.txt > /dev/null; done");
  // Checked first, because an error result has no write or read time to convert.
  if (small.contains("error")) {
    std::printf("small files: %s\n", small.dump().c_str());
    return 1;
  }
  double pageWrite = small["write"], pageRead = small["read"];
  std::printf("writeFile x %d from the page: %.0f calls/s; shell printf > file: %.0f/s\n", kFiles, kFiles / pageWrite,
              kFiles / shellWrite);
  std::printf("readFile  x %d from the page: %.0f calls/s; shell cat file:      %.0f/s\n", kFiles, kFiles / pageRead,
              kFiles / shellRead);
  return 0;
}
