// Bundle installs beside the plain tools on the same files, in two forms.
//
// Whole processes (what a user sees: an application installs at launch, in a fresh process), run by
// bench/install-vs-tools.sh against a static web server it starts on 127.0.0.1:
//   install_bench --prepare-manifest DIR FILES          the manifest's files under DIR/files/m/, listed in DIR/manifest.tsv
//   install_bench --prepare-archive DIR ENTRIES BYTES   DIR/bundle.zip
//   install_bench --paired-manifest LIST BASE_URL ROUNDS SCRATCH
//       downloadManifest in a fresh process beside `curl --parallel --parallel-max <manifestConcurrency>`
//       and beside the pipeline that does the install's work: that curl, then one `brotli -d` over
//       the Brotli files, then one `sha256sum` over the installed files
//   install_bench --paired-archive URL LABEL ROUNDS SCRATCH
//       downloadZipBundle in a fresh process, offered the archive's SHA-256 (fetched once before the
//       rounds), beside `curl -o f && sha256sum f && unzip -q f`
// ROUNDS is "least" or "least-most": at least that many rounds, then more until every median has
// settled (PairedRuns.h). A run prints min/median/max of the wall times, the CPU times, their
// ratios and the peak memory of each side, the load average at its start and end, and one line
// "RESULT kind=... key=value ..." for the script.
//
// In one warm process (Google Benchmark, no arguments), against the local update service started as
// its own process:
//   - archive: 2,000 files (about 100 MB) as one ZIP beside the same tools;
//   - manifest: 2,000 files of 4 KB to 200 KB, half of them Brotli, with an empty cache beside curl
//     --parallel fetching the same files, and a second install of the same manifest (every file from
//     the cache).
// INSTALL_BENCH_FILES sets another number of files, INSTALL_BENCH_ROUNDS another number of rounds
// (10: a manifest install varies by a tenth from one round to the next on a shared machine).
#include "BenchWorkspace.h"
#include "BundleFixtures.h"
#include "PairedRuns.h"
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
#include <optional>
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

void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// SHA-256 of a file, read in chunks (an archive may be large).
std::string checksumOf(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(1 << 16);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned i = 0; i < length; ++i) (text += hex[digest[i] >> 4]) += hex[digest[i] & 15];
  return text;
}

// The service's files, a container for the engine and a scratch folder for the tools.
class Workspace : public benchsupport::Workspace {
 public:
  Workspace() : benchsupport::Workspace("drovik-install-bench") {}

  fs::path scratch() const { return base() / "scratch"; }

  void makeArchive(int files) {
    const fs::path zip = serviceRoot() / "bundles" / "bench.zip";
    benchsupport::makeArchive(zip, files, 50'000, base() / "archive-source");
    archiveChecksum_ = checksumOf(zip);
  }
  // The archive's SHA-256, which the install is offered and checks, as sha256sum does beside it.
  const std::string& archiveChecksum() const { return archiveChecksum_; }

  // files/m/<name>, and the same files in a configuration for curl.
  void makeManifest(int files, const std::string& baseUrl) {
    benchsupport::makeManifestFiles(serviceRoot(), files, base() / "manifest.tsv");
    const auto served = benchsupport::readManifestFiles(base() / "manifest.tsv");
    manifest_ = benchsupport::manifestFor(served, baseUrl + "/");
    std::ofstream curlConfig(base() / "curl-manifest.txt");
    for (std::size_t i = 0; i < manifest_.size(); ++i)
      curlConfig << "url = \"" << *manifest_[i].download_url << "\"\noutput = \""
                 << (scratch() / "m" / std::to_string(i)).string() << "\"\n";
  }

  const std::vector<updater::ManifestEntry>& manifest() const { return manifest_; }
  fs::path curlManifestConfig() const { return base() / "curl-manifest.txt"; }

 private:
  std::vector<updater::ManifestEntry> manifest_;
  std::string archiveChecksum_;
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
// Polled finely: a fresh process's time includes this wait, which should add no time of its own.
void release(std::shared_ptr<DrovikUpdater>& core) {
  if (!core) return;
  const std::weak_ptr<void> parts[] = {core->downloader().weak_from_this(), core->store().weak_from_this(),
                                       core->client().weak_from_this(), core->statistics().weak_from_this()};
  core.reset();
  for (const auto& part : parts)
    while (!part.expired()) std::this_thread::sleep_for(std::chrono::microseconds(100));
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
    const auto bundle = bench->core->downloadZipBundle(bench->archiveUrl(), "1.0.0", "",
                                                       {bench->workspace.archiveChecksum()}, std::nullopt, std::nullopt);
    state.PauseTiming();
    // The delta cache fills in the background from the installed files; start each round with it
    // empty and idle.
    bench->mainLoop.drain();
    bench->forget(bundle);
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
        bench->core->downloadManifest(bench->workspace.manifest(), "1.0.0", "", {}, std::nullopt, std::nullopt);
    state.PauseTiming();
    bench->forget(bundle);
    state.ResumeTiming();
  }
}

void manifestCached(benchmark::State& state) {
  bench->forget(bench->core->downloadManifest(bench->workspace.manifest(), "1.0.0", "", {}, std::nullopt, std::nullopt));
  for (auto _ : state) {
    const auto bundle =
        bench->core->downloadManifest(bench->workspace.manifest(), "1.0.0", "", {}, std::nullopt, std::nullopt);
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

// A benchmark whose install or tool throws ends with its error instead of the process, so the
// process still stops the update service it started; main then fails.
bool benchmarkFailed = false;
template <void (*body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    body(state);
  } catch (const std::exception& failure) {
    benchmarkFailed = true;
    state.SkipWithError(failure.what());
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

// One install in this process, as an application makes it at launch: a new container in `parent`
// (kept: removing it is the timing side's work, as removing curl's files is), a new core, the
// install, and the background work drained.
template <typename Install>
int installInFreshProcess(const fs::path& parent, Install install) {
  platform::dispatch::MainLoopThread mainLoop;
  benchsupport::Workspace workspace("drovik-install", parent);
  workspace.keep();
  auto core = workspace.makeCore();
  try {
    install(*core);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "install failed: %s\n", failure.what());
    return 1;
  }
  mainLoop.drain();
  release(core);
  return 0;
}

std::string self() { return fs::read_symlink("/proc/self/exe").string(); }

// Steps run in a folder that is empty before each run and removed after it.
benchsupport::Command inFolder(std::vector<std::vector<std::string>> steps, const fs::path& folder,
                               bool runInside = false) {
  const auto empty = [folder] {
    std::error_code ec;
    fs::remove_all(folder, ec);
  };
  return {std::move(steps), runInside ? folder.string() : std::string(),
          [folder, empty] { empty(); fs::create_directories(folder); }, empty};
}

// The first field of /proc/loadavg: the load over the last minute.
std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string first;
  in >> first;
  return first.empty() ? "unknown" : first;
}

// "least" or "least-most" pairs.
benchsupport::Rounds roundsOf(const std::string& text) {
  benchsupport::Rounds rounds;
  const auto dash = text.find('-');
  rounds.least = std::max(1, std::stoi(text.substr(0, dash)));
  rounds.most = dash == std::string::npos ? std::max(rounds.least, rounds.most) : std::stoi(text.substr(dash + 1));
  rounds.most = std::max(rounds.most, rounds.least);
  return rounds;
}

// The engine (the first command) beside each peer: one block of figures for every peer, and one
// line "RESULT kind=... key=value ..." for the script, whose first peer gives ratio and cpu_ratio
// and the others <name>_ratio and <name>_cpu_ratio.
void printInTurn(const std::string& kind, const std::string& what, const std::vector<std::string>& peers,
                 const std::vector<std::string>& peerNames, const benchsupport::RunsInTurn& result,
                 const std::string& loadBefore) {
  using benchsupport::ProcessRun;
  const auto row = [](const std::string& label, benchsupport::Spread s) {
    std::printf("  %-24s %10.3f %10.3f %10.3f\n", label.c_str(), s.min, s.median, s.max);
  };
  std::printf("%s, each in a fresh process, %zu rounds%s (load average %s at the start, %s at the end)\n",
              what.c_str(), result.rounds(), result.stable ? " until the medians settled" : ", the medians not settled",
              loadBefore.c_str(), loadAverage().c_str());
  std::printf("  %-24s %10s %10s %10s\n", "", "min", "median", "max");
  row("engine wall s", result.of(0, &ProcessRun::wallSeconds));
  row("engine cpu s", result.of(0, &ProcessRun::cpuSeconds));
  row("engine peak MiB", result.of(0, &ProcessRun::peakMiB));
  std::string fields;
  char buffer[256];
  for (std::size_t i = 0; i < peers.size(); ++i) {
    std::printf("  beside %s\n", peers[i].c_str());
    row("  its wall s", result.of(i + 1, &ProcessRun::wallSeconds));
    row("  wall ratio", result.ratio(i + 1, &ProcessRun::wallSeconds));
    row("  its cpu s", result.of(i + 1, &ProcessRun::cpuSeconds));
    row("  cpu ratio", result.ratio(i + 1, &ProcessRun::cpuSeconds));
    row("  its peak MiB", result.of(i + 1, &ProcessRun::peakMiB));
    const std::string prefix = i == 0 ? "" : peerNames[i] + "_";
    std::snprintf(buffer, sizeof buffer, " %sratio=%.3f %scpu_ratio=%.3f %scpu_s=%.3f", prefix.c_str(),
                  result.ratio(i + 1, &ProcessRun::wallSeconds).median, prefix.c_str(),
                  result.ratio(i + 1, &ProcessRun::cpuSeconds).median, i == 0 ? "tools_" : prefix.c_str(),
                  result.of(i + 1, &ProcessRun::cpuSeconds).median);
    fields += buffer;
  }
  std::printf("RESULT kind=%s%s engine_cpu_s=%.3f rss_mib=%.1f pairs=%zu\n", kind.c_str(), fields.c_str(),
              result.of(0, &ProcessRun::cpuSeconds).median, result.of(0, &ProcessRun::peakMiB).max, result.rounds());
}

// Beside the engine, two peers on the same files: curl alone (the transfers), and the pipeline
// that does the same work as the install: that curl, then one brotli -d over the Brotli files,
// then one sha256sum over the installed files.
int pairedManifest(const fs::path& list, const std::string& baseUrl, const benchsupport::Rounds& rounds,
                   const fs::path& scratch) {
  const std::string loadBefore = loadAverage();
  const auto files = benchsupport::readManifestFiles(list);
  fs::create_directories(scratch);
  const fs::path curlConfig = scratch / "curl-manifest.txt";
  const fs::path pipelineConfig = scratch / "curl-pipeline.txt";
  const fs::path pipeline = scratch / "pipeline";
  std::vector<std::string> brotli = {"brotli", "-d", "--"};
  std::vector<std::string> sha256sum = {"sha256sum", "--"};
  {
    std::ofstream config(curlConfig);
    std::ofstream named(pipelineConfig);
    for (std::size_t i = 0; i < files.size(); ++i) {
      const std::string& name = files[i].name;
      config << "url = \"" << baseUrl << files[i].path << "\"\noutput = \"" << (scratch / "curl" / std::to_string(i)).string()
             << "\"\n";
      named << "url = \"" << baseUrl << files[i].path << "\"\noutput = \"" << (pipeline / name).string() << "\"\n";
      const bool coded = name.ends_with(".br");
      if (coded) brotli.push_back(name);
      sha256sum.push_back(coded ? name.substr(0, name.size() - 3) : name);
    }
  }
  const auto engine =
      inFolder({{self(), "--install-manifest", list.string(), baseUrl, (scratch / "engine").string()}}, scratch / "engine");
  const std::string parallel = std::to_string(updater::ServiceClient::manifestConcurrency());
  const auto fetch = [&](const fs::path& config) {
    return std::vector<std::string>{"curl", "-sf", "--no-progress-meter", "--parallel", "--parallel-max", parallel,
                                    "--create-dirs", "-K", config.string()};
  };
  const auto curl = inFolder({fetch(curlConfig)}, scratch / "curl");
  std::vector<std::vector<std::string>> steps = {fetch(pipelineConfig)};
  if (brotli.size() > 3) steps.push_back(std::move(brotli));
  steps.push_back(std::move(sha256sum));
  const auto work = inFolder(std::move(steps), pipeline, true);
  const auto result = benchsupport::runInTurn({engine, curl, work}, rounds);
  printInTurn("manifest files=" + std::to_string(files.size()),
              "manifest install of " + std::to_string(files.size()) + " files",
              {"curl --parallel --parallel-max " + parallel, "the same curl, then brotli -d, then sha256sum"},
              {"curl", "pipeline"}, result, loadBefore);
  fs::remove_all(scratch);
  return 0;
}

int pairedArchive(const std::string& url, const std::string& label, const benchsupport::Rounds& rounds,
                  const fs::path& scratch) {
  const std::string loadBefore = loadAverage();
  fs::create_directories(scratch);
  const std::string zip = (scratch / "tools" / "f.zip").string();
  // The checksum the install is offered, as a service sends it: fetched once, outside the rounds.
  const fs::path probe = scratch / "probe.zip";
  run("curl -sf -o " + probe.string() + " " + url);
  const std::string checksum = checksumOf(probe);
  fs::remove(probe);
  const auto engine =
      inFolder({{self(), "--install-archive", url, (scratch / "engine").string(), checksum}}, scratch / "engine");
  const auto tools = inFolder({{"sh", "-c",
                                "curl -sf -o " + zip + " " + url + " && sha256sum " + zip + " >/dev/null && unzip -q -o " +
                                    zip + " -d " + (scratch / "tools" / "out").string()}},
                              scratch / "tools");
  const auto result = benchsupport::runInTurn({engine, tools}, rounds);
  printInTurn("archive " + label, "archive install (" + label + ")", {"curl -o && sha256sum && unzip -q"}, {"tools"},
              result, loadBefore);
  fs::remove_all(scratch);
  return 0;
}

// The modes of the file's opening comment; nullopt when the arguments name none.
std::optional<int> runMode(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "--prepare-manifest") {
    benchsupport::makeManifestFiles(a[1], std::stoi(a[2]), fs::path(a[1]) / "manifest.tsv");
    return 0;
  }
  if (a.size() == 4 && a[0] == "--prepare-archive") {
    benchsupport::makeArchive(fs::path(a[1]) / "bundle.zip", std::stoi(a[2]), std::stoul(a[3]),
                              fs::path(a[1]) / "archive-source");
    return 0;
  }
  if (a.size() == 4 && a[0] == "--install-manifest") {
    const auto manifest = benchsupport::manifestFor(benchsupport::readManifestFiles(a[1]), a[2]);
    return installInFreshProcess(a[3], [&](DrovikUpdater& core) {
      core.downloadManifest(manifest, "1.0.0", "", {}, std::nullopt, std::nullopt);
    });
  }
  if (a.size() == 4 && a[0] == "--install-archive")
    return installInFreshProcess(a[2], [&](DrovikUpdater& core) {
      core.downloadZipBundle(a[1], "1.0.0", "", {a[3]}, std::nullopt, std::nullopt);
    });
  if (a.size() == 5 && a[0] == "--paired-manifest") return pairedManifest(a[1], a[2], roundsOf(a[3]), a[4]);
  if (a.size() == 5 && a[0] == "--paired-archive") return pairedArchive(a[1], a[2], roundsOf(a[3]), a[4]);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && !std::string(argv[1]).starts_with("--benchmark")) {
    try {
      if (const auto status = runMode(std::vector<std::string>(argv + 1, argv + argc))) return *status;
    } catch (const std::exception& failure) {
      std::fprintf(stderr, "%s: %s\n", argv[1], failure.what());
      return 1;
    }
    std::fprintf(stderr, "unknown mode or arguments: %s\n", argv[1]);
    return 2;
  }

  benchmark::Initialize(&argc, argv);
  // Caught, so that what the set-up started (the update service) is stopped when it fails.
  std::optional<Bench> state;
  try {
    state.emplace();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "the benchmark's set-up failed: %s\n", failure.what());
    return 1;
  }
  bench = &*state;
  const auto ms = benchmark::kMillisecond;
  const char* rounds = std::getenv("INSTALL_BENCH_ROUNDS");
  const int iterations = rounds ? std::max(1, std::atoi(rounds)) : 10;
  benchmark::RegisterBenchmark("archive/engine", guarded<archiveEngine>)->Unit(ms)->UseRealTime()->Iterations(iterations);
  benchmark::RegisterBenchmark("archive/curl+sha256sum+unzip", guarded<archiveTools>)
      ->Unit(ms)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("manifest/engine", guarded<manifestEngine>)
      ->Unit(ms)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("manifest/curl-parallel", guarded<manifestCurl>)
      ->Unit(ms)
      ->UseRealTime()
      ->Iterations(iterations);
  benchmark::RegisterBenchmark("manifest/engine-cached", guarded<manifestCached>)
      ->Unit(ms)
      ->UseRealTime()
      ->Iterations(iterations);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const double archive = reporter.of("archive/engine") / reporter.of("archive/curl");
  const double manifest = reporter.of("manifest/engine/") / reporter.of("manifest/curl");
  const double cached = reporter.of("manifest/engine-cached") / reporter.of("manifest/engine/");
  std::printf("\nIn one warm process, %d files per bundle (means of the rounds)\n", fileCount());
  std::printf("archive install / (curl + sha256sum + unzip): %.2f\n", archive);
  std::printf("manifest install / curl --parallel:            %.2f\n", manifest);
  std::printf("cached manifest install / first install:       %.2f\n", cached);
  benchmark::Shutdown();
  return benchmarkFailed ? 1 : 0;
}
