// What automatic runs leave behind, as the end of each run finds it: the bundles earlier runs
// fetched that a newer current one overtook, and the partials of offers the service moved on from.
#include "updater/plugin/testing/PluginTestSupport.h"

#include <platform/NotificationCenter.h>

namespace updater::plugin::test {
namespace {

namespace notifications = platform::notifications;

class RunLeftoversTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    listenFromLoad = {"appReady", "set"};
  }

  void offer(const std::string& version) {
    publishArchive(version + ".zip", "<html>" + version + "</html>");
    writeFile(service.root() / "channels" / "production" / "latest.json", json{{"version", version}}.dump());
  }
  void post(const char* name) {
    onMain([&] { platform::NotificationCenter::defaultCenter().post(name); });
    idle();
  }
  std::optional<std::string> idOf(const std::string& version) {
    for (const auto& bundle : core().listBundles(true))
      if (bundle.getVersion() == version) return bundle.getId();
    return std::nullopt;
  }
  std::size_t outcomes() {
    auto names = heardNames();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "appReady"));
  }
  // Waits for the run after `before` outcomes to report, and for its mark to go.
  void runEndsAfter(std::size_t before) {
    ASSERT_TRUE(eventuallyHeard("appReady", before + 1, std::chrono::seconds(60)));
    ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }, std::chrono::seconds(30)));
  }
};

// 1.0.1 is staged, then overtaken by 1.0.2 before anything showed it; 1.0.2 becomes current at the
// move to the background. The next run's end retires 1.0.1 where the configuration retires previous
// bundles, and drops the partial of 1.1.0, begun before 1.0.2 was downloaded, either way.
TEST_F(RunLeftoversTest, ARunRetiresWhatANewerCurrentBundleOvertook) {
  for (const bool retire : {true, false}) {
    SCOPED_TRACE(retire ? "autoDeletePrevious" : "keeping previous bundles");
    rootName = retire ? "root-retire" : "root-keep";
    configure({{"autoUpdate", "atBackground"}, {"autoDeletePrevious", retire}});
    offer("1.0.1");
    start();
    runEndsAfter(0);
    const auto first = idOf("1.0.1");
    ASSERT_TRUE(first);
    // A partial of an offer older than what comes next.
    const fs::path documents = container->archiveDownloads();
    writeFile(documents / "update_0011000000000000.dat", "1.1.0");
    writeFile(documents / "package_0011000000000000.tmp", std::string(1500, 'p'));
    for (const char* name : {"update_0011000000000000.dat", "package_0011000000000000.tmp"})
      fs::last_write_time(documents / name, fs::file_time_type::clock::now() - std::chrono::hours(1));

    offer("1.0.2");
    post(notifications::kWillEnterForeground);
    runEndsAfter(1);
    post(notifications::kDidEnterBackground);
    ASSERT_TRUE(eventually([&] { return core().getCurrentBundle().getVersion() == "1.0.2"; }));
    ASSERT_TRUE(call("notifyAppReady").success);  // the page started: no roll-back
    post(notifications::kWillEnterForeground);
    runEndsAfter(2);

    EXPECT_TRUE(eventually([&] { return !fs::exists(documents / "package_0011000000000000.tmp"); }))
        << "the partial of 1.1.0 stays";
    EXPECT_TRUE(eventually([&] { return fs::exists(bundles() / *first) == !retire; }, std::chrono::seconds(retire ? 60 : 1)))
        << "1.0.1, never shown";
    EXPECT_EQ(core().hasBundleInfo(*first), !retire);
    EXPECT_EQ(core().getCurrentBundle().getVersion(), "1.0.2");
    stop();
    service.reset();
  }
}

// A download killed hours ago left the partial of an offer nothing newer has overtaken: the launch's
// clean-up keeps it, whatever its age, and the next download of that archive resumes it.
TEST_F(RunLeftoversTest, TheLaunchKeepsAnOldPartialThatTheNextDownloadResumes) {
  const std::string url = publishArchive("1.0.5.zip", "<html>1.0.5</html>");
  const std::string archive = readFile(service.root() / "bundles" / "1.0.5.zip");
  start();
  const fs::path documents = container->archiveDownloads();
  stop();
  const std::string key = BundleDownloader::archiveDownloadKey(url, "1.0.5");
  const std::size_t half = archive.size() / 2;
  writeFile(documents / ("update_" + key + ".dat"), "1.0.5");
  writeFile(documents / ("package_" + key + ".tmp"), archive.substr(0, half));
  for (const std::string& name : {"update_" + key + ".dat", "package_" + key + ".tmp"})
    fs::last_write_time(documents / name, fs::file_time_type::clock::now() - std::chrono::hours(3));

  start();
  afterLaunchCleanup();
  EXPECT_TRUE(fs::exists(documents / ("package_" + key + ".tmp")));
  EXPECT_TRUE(fs::exists(documents / ("update_" + key + ".dat")));
  const auto answer = call("download", {{"url", url}, {"version", "1.0.5"}});
  ASSERT_TRUE(answer.success) << answer.errorMessage;
  EXPECT_EQ(service.lastRequest("/bundles/1.0.5.zip")["headers"].value("Range", ""), "bytes=" + std::to_string(half) + "-");
  EXPECT_EQ(readFile(bundles() / answer.data["id"].get<std::string>() / "index.html"), "<html>1.0.5</html>");
}

}  // namespace
}  // namespace updater::plugin::test
