// Bundle installs from the local update service on 127.0.0.1, each beside the plain tools on the
// same files in the same run:
//   - archive: 2,000 files (about 100 MB) as one ZIP: downloadZipBundle (download, verify, unpack,
//     install) beside `curl -o f && sha256sum f && unzip -q f`; and the peak memory of a process
//     that does nothing but that install;
//   - manifest: 2,000 files of 4 KB to 200 KB, half of them Brotli: downloadManifest with an empty
//     cache beside `curl --parallel --parallel-max <manifestConcurrency>` fetching the same files,
//     and a second install of the same manifest (every file from the cache).
// The ratios are printed at the end. INSTALL_BENCH_FILES sets another number of files,
// INSTALL_BENCH_ROUNDS another number of rounds (10: a manifest install varies by a tenth from one
// round to the next on a shared machine).
#include "BenchWorkspace.h"
#include "updater/DrovikUpdater.h"

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/UserDefaults.h>

#include <benchmark/benchmark.h>
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using updater::DrovikUpdater;

namespace {

int fileCount() {
  const char* value = std::getenv("INSTALL_BENCH_FILES");
  return value ? std::max(1, std::atoi(value)) : 2000;
}

std::string sha256(const std::string& bytes) {
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) (text += hex[digest[i] >> 4]) += hex[digest[i] & 15];
  return text;
}

// Text of words from a small vocabulary: compresses about as well as script and markup do.
std::string content(std::mt19937& random, std::size_t size) {
  static const char* words[] = {"function", "return", "const", "let",    "div",   "class", "span", "export",
                                "import",   "value",  "item",  "render", "state", "props", "=>",   "{}"};
  std::string text;
  text.reserve(size + 16);
  while (text.size() < size) {
    text += words[random() % 16];
    text += (random() % 7 == 0) ? '\n' : ' ';
    if (random() % 5 == 0) text += std::to_string(random() % 100000);
  }
  text.resize(size);
  return text;
}

std::string brotli(const std::string& text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                             reinterpret_cast<const uint8_t*>(text.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("Brotli encoding failed");
  out.resize(size);
  return out;
}

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// The service's files, a container for the engine and a scratch folder for the tools.
class Workspace : public benchsupport::Workspace {
 public:
  Workspace() : benchsupport::Workspace("drovik-install-bench") {}

  fs::path scratch() const { return base() / "scratch"; }

  // bundles/bench.zip: the files written to disk first and added as file sources, so that
  // making the archive never holds it in memory.
  void makeArchive(int files) {
    std::mt19937 random(7);
    const fs::path source = base() / "archive-source";
    int error = 0;
    fs::create_directories(serviceRoot() / "bundles");
    zip_t* archive = zip_open((serviceRoot() / "bundles" / "bench.zip").c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) throw std::runtime_error("zip_open failed");
    for (int i = 0; i < files; ++i) {
      const std::string name =
          i == 0 ? "index.html" : "assets/d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".js";
      benchsupport::writeFile(source / name, content(random, 50'000));
      zip_source_t* file = zip_source_file(archive, (source / name).c_str(), 0, -1);
      if (!file || zip_file_add(archive, name.c_str(), file, ZIP_FL_ENC_UTF_8) < 0)
        throw std::runtime_error("zip_file_add failed");
    }
    if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
    fs::remove_all(source);
  }

  // files/m/<name>: sizes spread evenly on a log scale from 4 KB to 200 KB, every other one Brotli.
  void makeManifest(int files, const std::string& baseUrl) {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> logSize(std::log(4'000.0), std::log(200'000.0));
    manifest_.clear();
    std::ofstream curlConfig(base() / "curl-manifest.txt");
    for (int i = 0; i < files; ++i) {
      const bool coded = i % 2 == 1;
      const std::string text = content(random, static_cast<std::size_t>(std::exp(logSize(random))));
      const std::string name =
          "assets/m" + std::to_string(i % 20) + "/f" + std::to_string(i) + (coded ? ".js.br" : ".js");
      benchsupport::writeFile(serviceRoot() / "files" / "m" / name, coded ? brotli(text) : text);
      const std::string url = baseUrl + "/files/m/" + name;
      manifest_.push_back({name, sha256(text), url});
      curlConfig << "url = \"" << url << "\"\noutput = \"" << (scratch() / "m" / std::to_string(i)).string() << "\"\n";
    }
  }

  const std::vector<updater::ManifestEntry>& manifest() const { return manifest_; }
  fs::path curlManifestConfig() const { return base() / "curl-manifest.txt"; }

 private:
  std::vector<updater::ManifestEntry> manifest_;
};

// The local update service as its own process, as it runs in deployment: in this process it would
// compete with the engine for its cores and its allocator while curl, beside it, would not.
class ServerProcess {
 public:
  explicit ServerProcess(const fs::path& root) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const std::string binary = UPDATE_SERVER_BINARY, flag = "--root", folder = root.string();
    char* argv[] = {const_cast<char*>(binary.c_str()), const_cast<char*>(flag.c_str()),
                    const_cast<char*>(folder.c_str()), nullptr};
    const int spawned = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start " + binary);
    FILE* lines = ::fdopen(out[0], "r");
    int port = 0;
    if (!lines || std::fscanf(lines, "listening on 127.0.0.1:%d", &port) != 1) {
      stop();
      throw std::runtime_error("the update service did not start");
    }
    std::fclose(lines);
    baseUrl_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ServerProcess() { stop(); }
  const std::string& baseUrl() const { return baseUrl_; }

 private:
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  pid_t pid_ = 0;
  std::string baseUrl_;
};

// The engine's background work (the delta cache, a retired bundle's deletion) may still hold its
// components; the folders and user defaults they use must outlive them, so wait until they let go.
void release(std::shared_ptr<DrovikUpdater>& core) {
  if (!core) return;
  const std::weak_ptr<void> parts[] = {core->downloader().weak_from_this(), core->store().weak_from_this(),
                                       core->client().weak_from_this(), core->statistics().weak_from_this()};
  core.reset();
  for (const auto& part : parts)
    while (!part.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct Bench {
  platform::dispatch::MainLoopThread mainLoop;
  Workspace workspace;
  std::unique_ptr<ServerProcess> server;
  std::shared_ptr<DrovikUpdater> core;

  Bench() {
    fs::create_directories(workspace.serviceRoot());
    server = std::make_unique<ServerProcess>(workspace.serviceRoot());
    workspace.makeArchive(fileCount());
    workspace.makeManifest(fileCount(), server->baseUrl());
    core = workspace.makeCore();
  }
  ~Bench() { release(core); }
  std::string archiveUrl() const { return server->baseUrl() + "/bundles/bench.zip"; }

  // Removes the installed bundle and its record, outside the timed part.
  void forget(const updater::BundleInfo& bundle) {
    std::error_code ec;
    fs::remove_all(core->bundlesRoot() / bundle.getId(), ec);
    core->saveBundleInfo(bundle.getId(), std::nullopt);
  }
};

Bench* bench = nullptr;

void archiveEngine(benchmark::State& state) {
  for (auto _ : state) {
    const auto bundle = bench->core->downloadZipBundle(bench->archiveUrl(), "1.0.0", "", std::nullopt, std::nullopt);
    state.PauseTiming();
    bench->forget(bundle);
    // The delta cache fills in the background; start each round with it empty and idle.
    bench->mainLoop.drain();
    std::error_code ec;
    fs::remove_all(bench->core->cacheFolder(), ec);
    state.ResumeTiming();
  }
}

void archiveTools(benchmark::State& state) {
  const fs::path scratch = bench->workspace.scratch() / "zip";
  const std::string command = "curl -sf -o " + (scratch / "f.zip").string() + " " + bench->archiveUrl() +
                              " && sha256sum " + (scratch / "f.zip").string() + " >/dev/null && unzip -q -o " +
                              (scratch / "f.zip").string() + " -d " + (scratch / "out").string();
  for (auto _ : state) {
    fs::create_directories(scratch);
    run(command);
    state.PauseTiming();
    fs::remove_all(scratch);
    state.ResumeTiming();
  }
}

void manifestEngine(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(bench->core->cacheFolder(), ec);
    state.ResumeTiming();
    const auto bundle =
        bench->core->downloadManifest(bench->workspace.manifest(), "1.0.0", "", std::nullopt, std::nullopt);
    state.PauseTiming();
    bench->forget(bundle);
    state.ResumeTiming();
  }
}

void manifestCached(benchmark::State& state) {
  bench->forget(bench->core->downloadManifest(bench->workspace.manifest(), "1.0.0", "", std::nullopt, std::nullopt));
  for (auto _ : state) {
    const auto bundle =
        bench->core->downloadManifest(bench->workspace.manifest(), "1.0.0", "", std::nullopt, std::nullopt);
    state.PauseTiming();
    bench->forget(bundle);
    state.ResumeTiming();
  }
}

void manifestCurl(benchmark::State& state) {
  const std::string command = "curl -sf --no-progress-meter --parallel --parallel-max " +
                              std::to_string(updater::ServiceClient::manifestConcurrency()) + " --create-dirs -K " +
                              bench->workspace.curlManifestConfig().string();
  for (auto _ : state) {
    run(command);
    state.PauseTiming();
    fs::remove_all(bench->workspace.scratch() / "m");
    state.ResumeTiming();
  }
}

// Keeps each benchmark's mean time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) seconds[r.benchmark_name()] = r.GetAdjustedRealTime() / 1000.0;
  }
  double of(const std::string& prefix) const {
    for (const auto& [name, value] : seconds)
      if (name.starts_with(prefix)) return value;
    return NAN;
  }
  std::map<std::string, double> seconds;
};

// The peak resident memory (KiB) of a new process of this program that does one archive install
// (an empty URL: the same process without the install, what the libraries alone take). The child
// reports its own high-water mark: the parent's rusage would count the parent's memory at exec.
long archivePeakKiB(const std::string& url) {
  const std::string command = fs::read_symlink("/proc/self/exe").string() + " --archive-peak-memory=" + url;
  FILE* child = ::popen(command.c_str(), "r");
  if (!child) return -1;
  long kib = -1;
  if (std::fscanf(child, "%ld", &kib) != 1) kib = -1;
  if (::pclose(child) != 0) return -1;
  return kib;
}

long highWaterKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

int installOnce(const std::string& url) {
  platform::dispatch::MainLoopThread mainLoop;
  benchsupport::Workspace workspace("drovik-install-bench");
  auto core = workspace.makeCore();
  try {
    if (!url.empty()) core->downloadZipBundle(url, "1.0.0", "", std::nullopt, std::nullopt);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "install failed: %s\n", failure.what());
    return 1;
  }
  mainLoop.drain();
  release(core);
  std::printf("%ld\n", highWaterKiB());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string peakFlag = "--archive-peak-memory=";
  if (argc == 2 && std::string(argv[1]).starts_with(peakFlag)) return installOnce(argv[1] + peakFlag.size());

  benchmark::Initialize(&argc, argv);
  Bench state;
  bench = &state;
  const auto ms = benchmark::kMillisecond;
  const char* rounds = std::getenv("INSTALL_BENCH_ROUNDS");
  const int iterations = rounds ? std::max(1, std::atoi(rounds)) : 10;
  benchmark::RegisterBenchmark("archive/engine", archiveEngine)->Unit(ms)->UseRealTime()->Iterations(iterations);
  benchmark::RegisterBenchmark("archive/curl+sha256sum+unzip", archiveTools)
      ->Unit(ms)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("manifest/engine", manifestEngine)->Unit(ms)->UseRealTime()->Iterations(iterations);
  benchmark::RegisterBenchmark("manifest/curl-parallel", manifestCurl)->Unit(ms)->UseRealTime()->Iterations(iterations);
  benchmark::RegisterBenchmark("manifest/engine-cached", manifestCached)
      ->Unit(ms)
      ->UseRealTime()
      ->Iterations(iterations);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const long peak = archivePeakKiB(state.archiveUrl());
  const long baseline = archivePeakKiB("");
  const double archive = reporter.of("archive/engine") / reporter.of("archive/curl");
  const double manifest = reporter.of("manifest/engine/") / reporter.of("manifest/curl");
  const double cached = reporter.of("manifest/engine-cached") / reporter.of("manifest/engine/");
  std::printf("\n%d files per bundle\n", fileCount());
  std::printf("archive install / (curl + sha256sum + unzip): %.2f (goal <= 1.00)\n", archive);
  std::printf("archive install peak memory: %.1f MiB (goal < 64), of which the process without the install: %.1f MiB\n",
              peak / 1024.0, baseline / 1024.0);
  std::printf("manifest install / curl --parallel:            %.2f (goal <= 1.20)\n", manifest);
  std::printf("cached manifest install / first install:       %.2f (goal < 0.10)\n", cached);
  benchmark::Shutdown();
  return 0;
}
