// The updater plugin in the real window (run under Xvfb): a page downloads a signed bundle from the
// local update service, hears its progress, sets it, and the window shows the new bundle's page.
#include "updater/plugin/testing/WindowTestSupport.h"

namespace updater::plugin::test {
namespace {

TEST_F(PluginWindowTest, APageDownloadsASignedBundleSetsItAndTheWindowShowsIt) {
  const fs::path archive = service.root() / "bundles" / "1.0.1.zip";
  writeZip(archive, {zipFile("index.html", page("one"))});
  const std::string checksum = hexOf(serviceKey().sign(sha256Of(readBytes(archive))));
  open();

  eval("window.progress = []; window.completed = null;"
       "Halvio.Plugins.HalvioUpdater.addListener('download', function (e) { window.progress.push(e.percent); });"
       "Halvio.Plugins.HalvioUpdater.addListener('downloadComplete', function (e) { window.completed = e.bundle; });"
       "null");
  json downloaded = callFromPage("download", {{"url", service.url("/bundles/1.0.1.zip")}, {"version", "1.0.1"},
                                              {"checksum", checksum}});
  ASSERT_EQ(downloaded["ok"], true) << downloaded;
  const std::string id = downloaded["data"]["id"];
  EXPECT_EQ(downloaded["data"]["status"], "pending");
  EXPECT_EQ(waitFor("window.completed")["id"], id);
  json progress = waitFor("window.progress.length ? window.progress : null");
  EXPECT_EQ(progress.back(), 100);

  EXPECT_EQ(callFromPage("list")["data"]["bundles"][0]["id"], id);
  EXPECT_EQ(callFromPage("getNextBundle")["data"], nullptr);
  ASSERT_EQ(callFromPage("next", {{"id", id}})["ok"], true);
  EXPECT_EQ(callFromPage("getNextBundle")["data"]["id"], id);
  ASSERT_EQ(callFromPage("next", {{"id", "builtin"}})["ok"], true);

  eval("Halvio.Plugins.HalvioUpdater.set({id: '" + id + "'}); null");
  ASSERT_TRUE(pumpUntil([&] { return shown() == "one"; })) << shown();
  json current = callFromPage("current");
  EXPECT_EQ(current["data"]["bundle"]["id"], id);
  EXPECT_EQ(current["data"]["native"], "1.0.0");
  // The page reported ready on load.
  EXPECT_TRUE(pumpUntil([&] { return callFromPage("current")["data"]["bundle"]["status"] == "success"; }));

  json latest = callFromPage("getLatest");
  // Nothing newer: an answer of an accepted kind resolves, its error kept.
  EXPECT_EQ(latest["ok"], true) << latest;
  EXPECT_EQ(latest["data"]["kind"], "up_to_date");
  EXPECT_EQ(latest["data"]["error"], "no_new_version_available");

  EXPECT_EQ(callFromPage("delete", {{"id", id}})["ok"], false) << "the current bundle stays";
  eval("Halvio.Plugins.HalvioUpdater.reset(); null");
  ASSERT_TRUE(pumpUntil([&] { return shown() == "builtin"; }));
  EXPECT_EQ(callFromPage("delete", {{"id", id}})["ok"], true);
  EXPECT_EQ(callFromPage("list")["data"]["bundles"].size(), 0u);
}

// A single-page app on a route of its own when an update is set, its path kept: the new bundle's
// page is served there and reports ready, so the update stays; back on the builtin, its page is
// served there too.
TEST_F(PluginWindowTest, AnUpdateSetOnAnAppsRouteKeepsThePathAndStays) {
  json config = json::parse(readFile(resources / "halvio.config.json"));
  config["plugins"]["HalvioUpdater"]["keepUrlPathAfterReload"] = true;
  writeFile(resources / "halvio.config.json", config.dump());
  const fs::path archive = service.root() / "bundles" / "1.0.1.zip";
  writeZip(archive, {zipFile("index.html", page("one"))});
  const std::string checksum = hexOf(serviceKey().sign(sha256Of(readBytes(archive))));
  open();
  eval("history.pushState({}, '', '/users/42'); null");
  json downloaded = callFromPage("download", {{"url", service.url("/bundles/1.0.1.zip")}, {"version", "1.0.1"},
                                              {"checksum", checksum}});
  ASSERT_EQ(downloaded["ok"], true) << downloaded;
  const std::string id = downloaded["data"]["id"];

  eval("Halvio.Plugins.HalvioUpdater.set({id: '" + id + "'}); null");
  ASSERT_TRUE(pumpUntil([&] { return shown() == "one"; })) << eval("document.body.textContent");
  EXPECT_EQ(eval("location.pathname"), "/users/42");
  EXPECT_TRUE(pumpUntil([&] { return callFromPage("current")["data"]["bundle"]["status"] == "success"; }))
      << callFromPage("current");
  EXPECT_EQ(callFromPage("current")["data"]["bundle"]["id"], id);

  eval("Halvio.Plugins.HalvioUpdater.reset(); null");
  ASSERT_TRUE(pumpUntil([&] { return shown() == "builtin"; })) << eval("document.body.textContent");
  EXPECT_EQ(eval("location.pathname"), "/users/42");
}

TEST_F(PluginWindowTest, AManifestBundleIsShownTheSameWay) {
  writeFile(service.root() / "files" / "two" / "index.html", page("two"));
  // With a public key the file's hash comes signed, as the service signs it.
  const std::string hash = hexOf(serviceKey().sign(sha256Of(readBytes(service.root() / "files" / "two" / "index.html"))));
  open();
  json manifest = json::array({{{"file_name", "index.html"}, {"file_hash", hash},
                                {"download_url", service.url("/files/two/index.html")}}});
  json downloaded = callFromPage("download", {{"url", service.url("/bundles/none")}, {"version", "2.0.0"},
                                              {"checksum", "present"}, {"manifest", manifest}});
  // A manifest's files are each checked; with a public key the checksum must still decrypt.
  EXPECT_EQ(downloaded["ok"], false) << downloaded;
  const std::string signedChecksum = hexOf(serviceKey().sign(sha256Of(bytesOf("manifest"))));
  downloaded = callFromPage("download", {{"url", service.url("/bundles/none")}, {"version", "2.0.0"},
                                         {"checksum", signedChecksum}, {"manifest", manifest}});
  ASSERT_EQ(downloaded["ok"], true) << downloaded;
  eval("Halvio.Plugins.HalvioUpdater.set({id: '" + downloaded["data"]["id"].get<std::string>() + "'}); null");
  ASSERT_TRUE(pumpUntil([&] { return shown() == "two"; })) << shown();
}

// The demo page is a client of the plugin: it checks the service, downloads with progress and
// switches to the new bundle through its own buttons.
TEST_F(PluginWindowTest, TheDemoPageChecksDownloadsAndSwitches) {
  const fs::path demo = fs::path(HALVIO_DEMO_RESOURCES) / "public";
  for (const auto& entry : fs::directory_iterator(demo)) {
    fs::copy_file(entry.path(), resources / "public" / entry.path().filename(), fs::copy_options::overwrite_existing);
    std::string text = readFile(entry.path());
    writeFile(service.root() / "files" / "1.1.0" / entry.path().filename(), text);
  }
  writeFile(service.root() / "channels" / "production" / "latest.json",
            R"({"version": "1.1.0", "manifest": [{"file_name": "index.html", "file": "1.1.0/index.html"},
                {"file_name": "app.js", "file": "1.1.0/app.js"}, {"file_name": "style.css", "file": "1.1.0/style.css"}]})");
  // The demo's update needs no signed checksum.
  json config = json::parse(readFile(resources / "halvio.config.json"));
  config["plugins"]["HalvioUpdater"].erase("publicKey");
  writeFile(resources / "halvio.config.json", config.dump());
  controller = WebKitBridgeViewController::create(resources);
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), controller->view());
  gtk_widget_show_all(window);
  ASSERT_EQ(waitFor("document.readyState === 'complete' && document.getElementById('bundle').textContent === 'builtin' ? 1 : null"), 1);

  eval("document.getElementById('check').click(); null");
  ASSERT_EQ(waitFor("document.getElementById('download').disabled ? null : 1"), 1)
      << eval("document.getElementById('service').textContent");
  eval("document.getElementById('download').click(); null");
  ASSERT_EQ(waitFor("document.querySelector('#bundles button') ? 1 : null"), 1)
      << eval("document.getElementById('service').textContent");
  EXPECT_EQ(eval("document.getElementById('progress').value"), 100);
  eval("document.querySelector('#bundles button').click(); null");
  json running = waitFor("(function () { var t = document.getElementById('bundle').textContent;"
                         " return t && t !== 'builtin' ? document.getElementById('version').textContent : null; })()");
  EXPECT_EQ(running.get<std::string>().rfind("1.1.0", 0), 0u) << running;
}

// The demo page after the automatic run at launch has staged the service's newer version: it says
// what is staged and when it applies, a check finds that version stored and offers no download, and
// the archive was fetched once.
TEST_F(PluginWindowTest, TheDemoPageShowsWhatIsStagedAndNeverFetchesAStoredVersionAgain) {
  std::vector<ZipEntry> newer;
  for (const auto& entry : fs::directory_iterator(fs::path(HALVIO_DEMO_RESOURCES) / "public")) {
    fs::copy_file(entry.path(), resources / "public" / entry.path().filename(), fs::copy_options::overwrite_existing);
    newer.push_back(zipFile(entry.path().filename().string(), readFile(entry.path())));
  }
  const fs::path archive = service.root() / "bundles" / "1.1.0.zip";
  writeZip(archive, newer);
  writeFile(service.root() / "channels" / "production" / "latest.json",
            json{{"version", "1.1.0"}, {"checksum", hexOf(serviceKey().sign(sha256Of(readBytes(archive))))}}.dump());
  // Automatic updates as the demo has them: on, applied at the next move to the background.
  json config = json::parse(readFile(resources / "halvio.config.json"));
  config["plugins"]["HalvioUpdater"].erase("autoUpdate");
  writeFile(resources / "halvio.config.json", config.dump());
  openWindow();
  const std::string staged =
      "Version 1.1.0 is downloaded and staged: it applies when the window is iconified and restored.";
  const std::string said = "document.getElementById('service').textContent";
  ASSERT_EQ(waitFor(said + ".indexOf('staged') >= 0 ? " + said + " : null"), staged) << eval(said);
  EXPECT_EQ(eval("document.getElementById('bundle').textContent"), "builtin");

  eval("document.getElementById('check').click(); null");
  EXPECT_EQ(waitFor(said + " !== 'Asking the update service…' ? " + said + " : null"), staged);
  EXPECT_EQ(eval("document.getElementById('download').disabled"), true);
  EXPECT_EQ(service.requestCount("/bundles/1.1.0.zip"), 1);
}

}  // namespace
}  // namespace updater::plugin::test
