// Start-up in a headless host: the method table, the application id, the bundle the web view is
// pointed at, version-change reports, and the events of downloads.
#include "updater/plugin/testing/PluginTestSupport.h"

#include <platform/Base64.h>

#include <span>

namespace updater::plugin::test {
namespace {

// Adds nothing to PluginTest but a name to group by. No test has a running plugin until it calls
// start(), so configuration and infoJson are set before that call; TearDown stops whatever is
// still running.
class StartupTest : public PluginTest {};

TEST_F(StartupTest, TheTableHasFiftyPromiseMethodsInOrder) {
  start();
  auto methods = plugin->pluginMethods();
  ASSERT_EQ(methods.size(), 50u);
  EXPECT_EQ(methods.front().name, "download");
  // Indexes count from zero, so this pins the fourteenth entry and the next line the
  // twenty-eighth. A swap between two entries not named here would still pass.
  EXPECT_EQ(methods[13].name, "delete");
  EXPECT_EQ(methods[27].name, "reportWebViewError");
  EXPECT_EQ(methods.back().name, "completeFlexibleUpdate");
  for (const auto& m : methods) EXPECT_EQ(m.returnType, runtime::ReturnType::Promise) << m.name;
  EXPECT_EQ(plugin->jsName(), "HalvioUpdater");
  EXPECT_EQ(plugin->identifier(), "HalvioUpdaterPlugin");
}

TEST_F(StartupTest, AppIdPrecedence) {
  struct Case {
    const char* name;
    json top;
    json plugin;
    bool preview;
    const char* expected;
  };
  const Case cases[] = {
      {"the application's identifier", json::object(), json::object(), false, "org.halvio.plugintest"},
      {"the configuration's own", {{"appId", "org.legacy"}}, json::object(), false, "org.legacy"},
      {"the plugin's section over both", {{"appId", "org.legacy"}}, {{"appId", "org.section"}}, false, "org.section"},
      {"a preview session's over all", {{"appId", "org.legacy"}}, {{"appId", "org.section"}, {"allowPreview", true}},
       true, "org.preview"},
  };
  for (const auto& c : cases) {
    // The top level is replaced whole for each case, while configure() merges into the section
    // left by the case before. The nulls erase both keys first, or "org.section" would leak from
    // one case into the next.
    topConfig = c.top;
    configure({{"appId", nullptr}, {"allowPreview", nullptr}});
    configure(c.plugin);
    start();
    if (c.preview) {
      // The defaults exist only once start() has made them, so the preview case needs two
      // launches: the first provides the store, synchronize() writes the flags to its file, and
      // restart() opens that file anew.
      defaults->set(PreviewSessions::previewSessionDefaultsKey, true);
      defaults->set(PreviewSessions::previewAppIdDefaultsKey, "org.preview");
      defaults->synchronize();
      restart();
    }
    auto answer = call("getAppId");
    EXPECT_EQ(answer.data.value("appId", ""), c.expected) << c.name;
    defaults->removeObject(PreviewSessions::previewSessionDefaultsKey);
    defaults->synchronize();
    stop();
    // Comes after stop(), which lets go of the container and the defaults file in this folder. The
    // resources lie beside root(), not in it, so the builtin page survives for the next case.
    fs::remove_all(root());
  }
}

TEST_F(StartupTest, NoVersionOrAnEmptyAppIdEndsStartUpBeforeTheWebViewIsPointedAnywhere) {
  struct Case {
    const char* info;
    json section;
    const char* line;
  };
  const Case cases[] = {
      {R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleVersion": "7"})", json::object(),
       "Cannot get version name"},
      {R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleShortVersionString": "1.0"})", {{"appId", ""}},
       "appId is missing in halvio.config.json"},
  };
  for (const auto& c : cases) {
    infoJson = c.info;
    // The first section is empty and changes nothing. The empty appId of the second would stay in
    // pluginConfig for later cases, so a case added after it has to erase or set that key.
    configure(c.section);
    // Drops the lines of the previous case, so a match below comes from this launch.
    capture.clear();
    start();
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
    // A launch that gets through sets this path even for the builtin bundle (its "public" folder),
    // so an empty path shows that start-up ended before that step.
    EXPECT_EQ(host->bridge()->serverBasePath(), "") << c.line;
    stop();
  }
}

TEST_F(StartupTest, AStoredCurrentBundleWhoseFolderIsGoneFallsBackToPublic) {
  start();
  const fs::path folder = bundles() / "aaaaaBBBBB";
  writeFile(folder / "index.html", "<html>gone soon</html>");
  // Makes the bundle current directly in the core, without a download or a call to "set"; the next
  // line checks that it took before the folder goes.
  core().setCurrentBundlePath(folder.string());
  EXPECT_EQ(call("current").data["bundle"]["id"], "aaaaaBBBBB");
  stop();
  // Removed between the launches, so the second start() is the one that meets a stored path
  // without a folder.
  fs::remove_all(folder);
  start();
  EXPECT_EQ(host->bridge()->serverBasePath(), (resources() / "public").string());
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
  // The native version is CFBundleShortVersionString of the fixture's infoJson, not the version of
  // a bundle.
  EXPECT_EQ(call("current").data["native"], "1.2.3");
}

// A record garbled on disk between two launches is no record: the launch shows builtin and says
// why, nothing confirms the bundle as the fallback, and the record stays as it was written.
TEST_F(StartupTest, AGarbledRecordOfTheCurrentBundleIsTreatedAsNone) {
  // Wraps bytes in the {"$data": base64} form that the defaults file uses for data. The damage
  // then sits inside one value, and the file as a whole still parses.
  const auto dataOf = [](const std::string& bytes) {
    return json{{"$data", platform::base64::encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                                             bytes.size()))}};
  };
  const std::pair<const char*, json> garbles[] = {
      {"Base64 of broken JSON", dataOf(R"({"downloaded": "2024-05-01T08:30:00.000Z", "id": "aaaaaBBBBB", "vers)")},
      {"JSON without the record's fields", dataOf(R"({"id": "aaaaaBBBBB"})")},
      {"a text in place of data", json("garbage")},
  };
  for (const auto& [name, garbled] : garbles) {
    SCOPED_TRACE(name);
    rootName = std::string("root-") + std::to_string(&garbled - &garbles[0].second);
    start();
    afterLaunchCleanup();
    const std::string id = "aaaaaBBBBB";
    writeFile(bundles() / id / "index.html", "<html>stored</html>");
    // The record starts out valid and the bundle's folder exists, so the garbling below is the one
    // thing that can turn the bundle down.
    ASSERT_TRUE(core().saveBundleInfo(id, BundleInfo(id, "1.0.1", BundleStatus::SUCCESS, "2024-05-01T08:30:00.000Z", "ff")));
    core().setCurrentBundlePath((bundles() / id).string());
    // Taken before stop(), which destroys the container; the path is needed afterwards to edit the
    // file and to read it back.
    const fs::path file = container->engineDefaultsFile();
    stop();

    // Edited while no plugin runs: the defaults object of the first launch is gone, and the next
    // start() loads the file as changed here.
    json stored = json::parse(readFile(file));
    stored[id + "_info"] = garbled;
    writeFile(file, stored.dump());
    // Leaves only the second launch in the capture, which the count of error lines below relies
    // on.
    capture.clear();
    start();
    EXPECT_EQ(host->bridge()->serverBasePath(), (resources() / "public").string());
    // The user's terminal shows why the update is gone (errors reach standard error, notices do not).
    EXPECT_TRUE(logged("Current bundle " + id + " has a stored record that cannot be read", platform::log::Priority::Error));
    EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
    // The app reports ready while builtin is showing, so the fallback must stay builtin and not
    // become the stored bundle.
    call("notifyAppReady");
    EXPECT_EQ(core().getFallbackBundle().getId(), "builtin");
    EXPECT_FALSE(call("set", {{"id", id}}).success);
    // The answer does not matter here: the call gives the plugin one more occasion to read the
    // record before the errors are counted.
    call("list");
    stop();
    // Every read of the record fails, but the terminal hears of it once, with the bundle's id.
    int unreadable = 0;
    for (const auto& record : capture.records())
      if (record.priority == platform::log::Priority::Error &&
          record.message.find("Failed to parse bundle info") != std::string::npos) {
        ++unreadable;
        EXPECT_NE(record.message.find(id), std::string::npos) << record.message;
      }
    EXPECT_EQ(unreadable, 1);
    // Compares parsed values, so a rewrite of the file that changes only its layout or other keys
    // does not fail the test.
    EXPECT_EQ(json::parse(readFile(file))[id + "_info"], garbled);
  }
}

TEST_F(StartupTest, ANativeVersionChangeIsReportedOnceWithItsStatistic) {
  start();
  ASSERT_TRUE(eventuallySent("app_launch_start"));
  // The first launch stores its CFBundleVersion, "7", which is what the next launch compares with.
  EXPECT_EQ(defaults->string(LaunchHousekeeping::lastVersionCodeDefaultsKey), "7");
  // A batch still on its way at the end is kept and sent again by the next launch, which the
  // service would count twice: each launch ends once its statistics are through.
  ASSERT_TRUE(statsDelivered());
  stop();
  infoJson = R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleVersion": "8",
                 "CFBundleShortVersionString": "1.3.0"})";
  configure({{"version", "1.3.0"}});
  start();
  ASSERT_TRUE(eventuallySent("native_app_version_changed"));
  json change;
  // Keeps the last matching event; that there is just one is checked at the end, after a third
  // launch.
  for (const auto& e : service.events())
    if (e.value("action", "") == "native_app_version_changed") change = e;
  EXPECT_EQ(change["metadata"]["previous_version_code"], "7");
  EXPECT_EQ(change["metadata"]["current_version_code"], "8");
  EXPECT_EQ(change["metadata"]["current_version_build"], "1.3.0");
  // Stored once the service took the event.
  EXPECT_TRUE(eventually([&] { return defaults->string(LaunchHousekeeping::lastVersionCodeDefaultsKey) == "8"; }));
  ASSERT_TRUE(statsDelivered());
  restart();
  ASSERT_TRUE(eventually([&] {
    auto all = actions();
    // One start event for each launch: build 7, build 8, and build 8 again. Waiting for the third
    // gives the relaunch time to report, so the count of one below shows that an unchanged build
    // is not reported again.
    return std::count(all.begin(), all.end(), "app_launch_start") == 3;
  }, std::chrono::seconds(10))) << json(actions()).dump();
  auto all = actions();
  EXPECT_EQ(std::count(all.begin(), all.end(), "native_app_version_changed"), 1);
}

TEST_F(StartupTest, TheKeepUrlPathFlagIsAddedOncePerValue) {
  configure({{"keepUrlPathAfterReload", true}});
  start();
  auto& startup = parts().startup;
  // The launch has already applied true from the configuration. The first false adds a second
  // script and the repeated one adds none, which leaves two.
  startup.applyKeepUrlPathFlag(false);
  startup.applyKeepUrlPathFlag(false);
  mainLoop.drain();
  auto scripts = host->webView()->userScripts();
  // The error reporter's page script is the other one.
  std::erase(scripts, WebViewStatsReporter::pageScript());
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], UpdaterStartup::keepUrlPathScript(true));
  EXPECT_EQ(scripts[1], UpdaterStartup::keepUrlPathScript(false));
  EXPECT_NE(scripts[0].find("localStorage.setItem('__drovik_keep_url_path_after_reload', '1');"), std::string::npos);
  EXPECT_GE(host->webView()->evaluatedScripts().size(), 4u);
}

TEST_F(StartupTest, DownloadProgressBecomesEventsAndStatisticsByTens) {
  start();
  auto downloads = listen("download");
  auto completes = listen("downloadComplete");
  BundleInfo bundle("aaaaaBBBBB", "2.0.0", BundleStatus::DOWNLOADING, std::string(BundleInfo::DOWNLOADED_BUILTIN), "");
  // Has no version, and its statistic is expected under "builtin" in place of an empty name.
  BundleInfo unnamed("cccccDDDDD", "", BundleStatus::DOWNLOADING, std::string(BundleInfo::DOWNLOADED_BUILTIN), "");
  struct Report {
    int percent;
    bool ignore;
    const BundleInfo* record;
  };
  const Report reports[] = {{0, false, &bundle}, {37, false, &bundle}, {37, true, &bundle},
                            {40, false, &bundle}, {100, false, &bundle}, {50, false, &unnamed}};
  // Feeds the reports in directly, with no real download. All six become "download" events, but
  // the repeated 37 yields no statistic, 40 does as it reaches the next ten, and 100 is counted as
  // download_complete.
  for (const auto& r : reports) parts().events.notifyDownload(r.record->getId(), r.percent, r.ignore, *r.record);
  ASSERT_TRUE(downloads->waitForEvents(6));
  ASSERT_TRUE(completes->waitForEvents(1));
  std::vector<int> percents;
  for (const auto& e : downloads->events()) percents.push_back(e["percent"]);
  EXPECT_EQ(percents, (std::vector<int>{0, 37, 37, 40, 100, 50}));
  EXPECT_EQ(completes->events()[0]["bundle"]["id"], "aaaaaBBBBB");
  // Belongs to the last report, so waiting for it lets the earlier statistics arrive before the
  // list is compared in order.
  ASSERT_TRUE(eventuallySent("download_50"));
  std::vector<std::string> progress;
  for (const auto& e : service.events()) {
    std::string action = e.value("action", "");
    // A match at position 0 means the action starts with "download_", which keeps
    // download_complete and leaves out others such as app_launch_start.
    if (action.rfind("download_", 0) == 0) progress.push_back(action + "@" + e.value("version_name", ""));
  }
  EXPECT_EQ(progress, (std::vector<std::string>{"download_0@2.0.0", "download_37@2.0.0", "download_40@2.0.0",
                                                "download_complete@2.0.0", "download_50@builtin"}));
}

TEST_F(StartupTest, TeardownWritesThePendingStatistics) {
  // Points statistics away from the local service, so the event below is not delivered there and
  // is still pending when the plugin stops.
  configure({{"statsUrl", "http://127.0.0.1:9/stats"}});
  start();
  core().sendStats("kept_for_later");
  // Asked for while the core exists; stop() destroys it with the plugin, and returns only after
  // waiting for that teardown, so the file can be checked at once.
  const fs::path pending = core().pendingStatsFile();
  stop();
  ASSERT_TRUE(fs::exists(pending));
  EXPECT_NE(readFile(pending).find("kept_for_later"), std::string::npos);
}

}  // namespace
}  // namespace updater::plugin::test
