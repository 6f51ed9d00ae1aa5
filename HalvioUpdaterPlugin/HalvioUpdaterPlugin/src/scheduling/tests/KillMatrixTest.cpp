// A process killed (SIGKILL) at each step of an automatic run, and the next start on the same
// container: it shows a good bundle, every record and pointer names what is on disk, no bundle
// folder is left that no record names, nothing the killed download was writing stays, and the
// killed session is reported once as a crash. The
// killed process is this test program again, started with the step in its environment, running
// the child case below.
#include "updater/plugin/testing/PluginTestSupport.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

extern char** environ;

namespace updater::plugin::test {
namespace {

const char* kStepVariable = "HALVIO_KILL_STEP";

class KillMatrixTest : public PluginTest {
 protected:
  void configureFor(const std::string& updates, const std::string& stats, json mode) {
    configure({{"updateUrl", updates}, {"statsUrl", stats}, {"autoUpdate", mode}, {"appReadyTimeout", 60000}});
  }

  // What a download writes on its way: its files in the archive downloads' folder (transfers,
  // partials, the archive being unpacked), transfers in the content cache, unpacking folders.
  std::vector<std::string> downloadLeftovers() const {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(container->archiveDownloads(), ec))
      found.push_back(entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(container->contentCache(), ec))
      if (entry.path().filename().string().starts_with("partial_")) found.push_back(entry.path().filename().string());
    for (const auto& entry : fs::directory_iterator(container->library(), ec))
      if (entry.path().filename().string().starts_with(BundleStore::TEMP_UNZIP_PREFIX))
        found.push_back(entry.path().filename().string());
    return found;
  }

  // The store as the next start finds it, once the launch clean-up has run.
  void expectConsistent(const std::string& step) {
    SCOPED_TRACE(step);
    auto& c = core();
    const BundleInfo current = c.getCurrentBundle();
    if (!current.isBuiltin()) {
      EXPECT_TRUE(c.bundleExists(current.getId())) << current.toString();
      EXPECT_TRUE(current.getStatus() == "pending" || current.getStatus() == "success") << current.toString();
    }
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(bundles(), ec)) {
      const std::string id = entry.path().filename().string();
      ASSERT_TRUE(c.hasBundleInfo(id)) << "a folder no record names: " << id;
      const BundleInfo record = c.getBundleInfo(id);
      EXPECT_FALSE(record.isDeleted() || record.isDeleting()) << record.toString();
      EXPECT_TRUE(fs::exists(entry.path() / "index.html")) << record.toString();
    }
    for (const auto& record : c.listBundles(true)) {
      if (record.isDeleted()) continue;
      EXPECT_TRUE(fs::exists(bundles() / record.getId() / "index.html")) << "a record without its files: " << record.toString();
    }
    EXPECT_TRUE(downloadLeftovers().empty()) << testing::PrintToString(downloadLeftovers());
    for (const char* pointer : {BundleStore::NEXT_VERSION, BundleStore::FALLBACK_VERSION}) {
      auto id = defaults->string(pointer);
      if (id && *id != BundleInfo::ID_BUILTIN) {
        EXPECT_TRUE(c.bundleExists(*id)) << pointer << " names " << *id;
      }
    }
  }
};

// The child: runs only when the matrix starts it, and ends by SIGKILL at its step.
TEST_F(KillMatrixTest, DISABLED_ChildRunsUntilKilled) {
  const char* step = std::getenv(kStepVariable);
  ASSERT_TRUE(step);
  const std::string at = step;
  rootOverride = std::getenv("HALVIO_KILL_ROOT");
  configureFor(std::getenv("HALVIO_KILL_UPDATES"), std::getenv("HALVIO_KILL_STATS"), "always");
  listenFromLoad = {"set"};
  beforeLoad = [&] {
    if (at == "after the install") parts().run.setStepHook([](AutomaticUpdateRun::Step) { ::raise(SIGKILL); });
    if (at == "after the switch") parts().reloader.setSwitchedHook([] { ::raise(SIGKILL); });
  };
  start();
  if (at == "before ready") {
    ASSERT_TRUE(eventuallyHeard("set", 1, std::chrono::seconds(60)));
    ::raise(SIGKILL);
  }
  if (at == "during the unpacking") {
    // The archive is moved aside for unpacking, then unpacked into a folder of its own.
    const auto unpacking = [&] {
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(container->library(), ec))
        if (entry.path().filename().string().starts_with(BundleStore::TEMP_UNZIP_PREFIX)) return true;
      return false;
    };
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!unpacking() && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    ::raise(SIGKILL);
  }
  // "during the download": the matrix kills it while the archive is half sent.
  EXPECT_FALSE(eventually([] { return false; }, std::chrono::seconds(60))) << "not killed";
}

TEST_F(KillMatrixTest, AKillAtEachStepOfARunLeavesAConsistentStore) {
  // The archive of the download step: half of it, then nothing until the test ends.
  const fs::path archive = tmp / "slow.zip";
  writeZip(archive, {zipFile("index.html", "<html>slow</html>"), zipFile("filler.bin", std::string(200000, 'f'))});
  const std::string bytes = readFile(archive);
  std::mutex mutex;
  std::condition_variable released;
  bool release = false;
  std::atomic<bool> halfSent{false};
  CustomServer slow;
  slow.server.Get("/slow.zip", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(bytes.size(), "application/zip", [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
      if (offset == 0) {
        sink.write(bytes.data(), bytes.size() / 2);
        halfSent = true;
        return true;
      }
      std::unique_lock lock(mutex);
      released.wait(lock, [&] { return release; });
      return false;
    });
  });
  slow.start();

  for (const std::string step :
       {"during the download", "during the unpacking", "after the install", "after the switch", "before ready"}) {
    SCOPED_TRACE(step);
    const fs::path container = tmp / ("kill " + step);
    if (step == "during the download") {
      writeFile(service.root() / "channels" / "production" / "latest.json",
                json{{"version", "1.0.1"}, {"url", slow.url("/slow.zip")}, {"checksum", sha256OfFile(archive)}}.dump());
    } else if (step == "during the unpacking") {
      // Enough files that the unpacking lasts while the child looks for it.
      std::vector<ZipEntry> files{zipFile("index.html", "<html>1.0.1</html>")};
      for (int i = 0; i < 1500; ++i) files.push_back(zipFile("assets/f" + std::to_string(i) + ".js", std::string(1000, 'a' + i % 26)));
      writeZip(service.root() / "bundles" / "1.0.1.zip", files);
      writeFile(service.root() / "channels" / "production" / "latest.json", json{{"version", "1.0.1"}}.dump());
    } else {
      publishArchive("1.0.1.zip", "<html>1.0.1</html>");
      writeFile(service.root() / "channels" / "production" / "latest.json", json{{"version", "1.0.1"}}.dump());
    }
    halfSent = false;

    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=KillMatrixTest.DISABLED_ChildRunsUntilKilled",
                                     "--gtest_also_run_disabled_tests"};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    env.push_back(std::string(kStepVariable) + "=" + step);
    env.push_back("HALVIO_KILL_ROOT=" + container.string());
    env.push_back("HALVIO_KILL_UPDATES=" + service.url("/updates"));
    env.push_back("HALVIO_KILL_STATS=" + service.url("/stats"));
    env.push_back("TMPDIR=" + tmp.path().string());  // the child's own folders stay inside ours
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (tmp / ("child " + step + ".log")).string();
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    if (step == "during the download") {
      ASSERT_TRUE(eventually([&] { return halfSent.load(); }, std::chrono::seconds(60)));
      ::kill(child, SIGKILL);
    }
    int status = 0;
    const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(90));
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended) << readFile(log);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << readFile(log);

    rootOverride = container;
    configureFor(service.url("/updates"), service.url("/stats"), false);
    start();
    ASSERT_TRUE(eventually([&] { return parts().housekeeping.cleanupComplete(); }, std::chrono::seconds(30)));
    expectConsistent(step);
    // The killed process was in the foreground: the next start reports its session once.
    ASSERT_TRUE(statsDelivered());
    std::vector<std::string> crashed;
    for (const auto& e : service.events())
      if (e.value("action", "") == "app_crash") crashed.push_back(e["metadata"].value("previous_session_id", ""));
    ASSERT_EQ(crashed.size(), 1u);
    EXPECT_EQ(crashed[0].size(), 36u);
    EXPECT_NE(crashed[0], defaults->string(AppHealthTracker::appSessionIdDefaultsKey).value_or(""));
    // A kill before the switch leaves builtin on screen; one after it, the new bundle.
    const bool switched = step == "after the switch" || step == "before ready";
    EXPECT_EQ(core().getCurrentBundle().getVersion(), switched ? "1.0.1" : "1.2.3");
    stop();
    service.reset();
  }
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  released.notify_all();
}

}  // namespace
}  // namespace updater::plugin::test
