// With a public key configured, nothing the key did not sign ever runs: tried in the real window
// (under Xvfb) against the local update service, as a hostile page, a hostile service and a
// hostile preview payload would try it. Each case starts from a signed bundle the launch's run
// installed; a refused bundle leaves nothing on disk or in the records, and the signed bundle is
// still the one shown after a restart. Signed manifests and archives still install, and a bundle a
// page kept under the offered version's name never stands in for the files the service offers.
#include "updater/plugin/testing/PayloadServer.h"
#include "updater/plugin/testing/WindowTestSupport.h"

#include <runtime/webkit/WebKitBridgeViewController.h>

#include <platform/NotificationCenter.h>
#include <platform/UserDefaults.h>

#include <set>

namespace updater::plugin::test {
namespace {

// Every page the window loads adds its name to localStorage "loaded", and every event of the
// plugin it hears to "heard", so what happened is on record across reloads and restarts.
std::string signedPage(const std::string& which) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><p id=\"which\">" + which + R"(</p><script>
var loaded = JSON.parse(localStorage.getItem('loaded') || '[]');
loaded.push(document.getElementById('which').textContent);
localStorage.setItem('loaded', JSON.stringify(loaded));
['downloadFailed', 'updateAvailable', 'set'].forEach(function (name) {
  Halvio.Plugins.HalvioUpdater.addListener(name, function (e) {
    var heard = JSON.parse(localStorage.getItem('heard') || '[]');
    heard.push(name + '@' + (e && e.bundle ? e.bundle.version : e && e.version));
    localStorage.setItem('heard', JSON.stringify(heard));
  });
});
Halvio.Plugins.HalvioUpdater.notifyAppReady();
</script></body></html>)";
}

// What a hostile page runs. attack(): runs the downloads of `list` at once; for each, learns the
// bundle's id from the "download" events, keeps `method` calls waiting on it while its download
// runs (with `spin`: 16 at all times, so the plugin's queue always holds one), and calls it once
// more when the download has settled. Once all have settled it notes the outcomes in "attack"
// (then reload() with `thenReload`).
// previewDuringRun(): starts a preview at the run's first "download" event, and sets the run's
// bundle once its download has ended either way.
const char* kHostileScript = R"(
var U = Halvio.Plugins.HalvioUpdater;
function note(key, value) { localStorage.setItem(key, JSON.stringify(value)); }
function attackOne(options, method, spin) {
  var id = null, settled = false, accepted = 0;
  U.addListener('download', function (e) { if (e.bundle && e.bundle.version === options.version) id = e.bundle.id; });
  function poke() {
    return id ? U[method]({id: id}).then(function () { accepted++; }, function () {}) : Promise.resolve();
  }
  function spinning() {
    if (settled) return;
    if (id) poke().then(spinning);
    else setTimeout(spinning, 1);
  }
  if (spin) for (var i = 0; i < 16; ++i) spinning();
  return U.download(options).then(function (b) { id = b.id; return 'downloaded'; },
                                   function (e) { return 'refused: ' + e.message; })
    .then(function (outcome) {
      settled = true;
      return poke().then(function () { return {outcome: outcome, accepted: accepted, id: id}; });
    });
}
window.attack = function (list, method, spin, thenReload) {
  Promise.all(list.map(function (options) { return attackOne(options, method, spin); })).then(function (outcomes) {
    note('attack', outcomes);
    if (thenReload) U.reload();
  });
};
window.previewDuringRun = function (version) {
  var id = null, started = false, done = false;
  function after() {
    if (done) return;
    done = true;
    (id ? U.set({id: id}).then(function () { return 'set'; }, function (e) { return 'refused: ' + e.message; })
        : Promise.resolve('no id')).then(function (outcome) { note('attack', {outcome: outcome, id: id}); });
  }
  U.addListener('download', function (e) {
    if (!e.bundle || e.bundle.version !== version) return;
    id = e.bundle.id;
    if (!started) {
      started = true;
      U.startPreviewSession({appId: 'org.halvio.preview'}).then(function () { note('previewStarted', true); },
                                                                 function (e) { note('previewStarted', e.message); });
    }
    if (e.percent === 100) after();
  });
  U.addListener('downloadFailed', after);
};
null)";

class SignatureWindowTest : public PageWindowTest {
 protected:
  SignatureWindowTest() : PageWindowTest("halvio-signature-window") {}

  void SetUp() override {
    resources = tmp / "resources";
    writeFile(resources / "Info.json", R"({"CFBundleIdentifier": "org.halvio.signaturetest", "CFBundleVersion": "1",
                                          "CFBundleShortVersionString": "1.0.0"})");
    writeFile(resources / "public" / "index.html", signedPage("builtin"));
    json plugin = {{"updateUrl", service.url("/updates")}, {"statsUrl", service.url("/stats")},
                   {"channelUrl", service.url("/channel_self")}, {"autoUpdate", "always"},
                   {"allowPreview", true},  {"appReadyTimeout", kPatientAppReadyTimeoutMs},
                   {"publicKey", serviceKey().publicPem()}};
    writeFile(resources / "halvio.config.json", json{{"plugins", {{"HalvioUpdater", plugin}}}}.dump());
    service.signWith(serviceKey().privatePem());
    writeFile(service.root() / "files" / "unsigned" / "index.html", signedPage("unsigned"));
    writeFile(service.root() / "files" / "signed" / "index.html", signedPage("signed"));
  }

  std::string archive(const std::string& version, const std::string& which) {
    writeZip(service.root() / "bundles" / (version + ".zip"), {zipFile("index.html", signedPage(which))});
    return service.url("/bundles/" + version + ".zip");
  }
  std::string sha256Hex(const fs::path& file) { return hexOf(sha256Of(readBytes(file))); }
  std::string signedHex(const std::string& sha) { return hexOf(serviceKey().sign(bytesOfHex(sha))); }
  static Bytes bytesOfHex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
  }
  // A signed checksum of bytes that are no bundle: the key recovers it, and it names nothing, so an
  // archive offered with it is fetched whole and refused at its last byte.
  std::string signedNothing() { return hexOf(serviceKey().sign(sha256Of(bytesOf("no bundle")))); }
  void offer(const json& latest) {
    writeFile(service.root() / "channels" / "production" / "latest.json", latest.dump());
  }
  // The "unsigned" page as a large archive (its 40 MB take the unpacking a while), offered with a
  // checksum the key signed for other bytes.
  json unsignedArchive() {
    writeZip(service.root() / "bundles" / "6.6.6.zip",
             {zipFile("index.html", signedPage("unsigned")), zipFile("padding.bin", bytesOfRandom(40 << 20))});
    return json::array({{{"url", service.url("/bundles/6.6.6.zip")}, {"version", "6.6.6"}, {"checksum", signedNothing()}}});
  }
  static std::string bytesOfRandom(std::size_t size) {
    const Bytes bytes = randomBytes(size);
    return std::string(bytes.begin(), bytes.end());
  }
  json manifestOf(const std::string& folder, bool signHashes) {
    const fs::path file = service.root() / "files" / folder / "index.html";
    const std::string sha = sha256Hex(file);
    return json::array({{{"file_name", "index.html"}, {"file_hash", signHashes ? signedHex(sha) : sha},
                         {"download_url", service.url("/files/" + folder + "/index.html")}}});
  }

  void open() {
    platform::Container::configure({resources, tmp / rootName});
    openWindow();
  }
  void restart() {
    closeWindow();
    open();
  }
  bool shows(const std::string& which) { return pumpUntil([&] { return shown() == which; }); }
  json stored(const std::string& key) { return eval("JSON.parse(localStorage.getItem('" + key + "') || 'null')"); }
  bool loaded(const std::string& which) {
    const json list = stored("loaded");
    return list.is_array() && std::find(list.begin(), list.end(), which) != list.end();
  }
  bool heard(const std::string& event) {
    const json list = stored("heard");
    return list.is_array() && std::find(list.begin(), list.end(), event) != list.end();
  }
  json current() { return callFromPage("current")["data"]["bundle"]; }
  // The page leaves the preview; the window has loaded the live bundle's page again once it returns.
  void leavePreview() {
    const std::size_t loads = stored("loaded").size();
    eval("Halvio.Plugins.HalvioUpdater.resetPreview(); null");
    ASSERT_TRUE(pumpUntil([&] { return stored("loaded").size() > loads; }));
  }
  void foreground() { platform::NotificationCenter::defaultCenter().post(platform::notifications::kWillEnterForeground); }

  fs::path library() { return platform::Container::shared().library(); }
  std::set<std::string> bundleFolders() {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(library() / Settings::bundleDirectory, ec))
      names.insert(item.path().filename().string());
    return names;
  }
  // The ids of the bundle records in the engine's store.
  std::set<std::string> records() {
    std::set<std::string> ids;
    const json all = platform::UserDefaults::engine().dictionaryRepresentation();
    for (const auto& [key, value] : all.items())
      if (key.size() == 15 && key.ends_with("_info")) ids.insert(key.substr(0, 10));
    return ids;
  }
  // What a download leaves beside the bundles while it runs: archive downloads, unpacking folders,
  // and content-hash cache entries of `sha`.
  std::vector<std::string> leftovers(const std::string& sha) {
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& item : fs::directory_iterator(platform::Container::shared().archiveDownloads(), ec))
      left.push_back(item.path().string());
    for (const auto& item : fs::directory_iterator(library(), ec))
      if (item.path().filename().string().rfind("drovik_unzip_", 0) == 0) left.push_back(item.path().string());
    for (const auto& item : fs::directory_iterator(platform::Container::shared().contentCache(), ec))
      if (!sha.empty() && item.path().filename().string().rfind(sha, 0) == 0) left.push_back(item.path().string());
    return left;
  }

  static int fatalFailures() {
    const ::testing::TestResult* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    int count = 0;
    for (int i = 0; i < result->total_part_count(); ++i) count += result->GetTestPartResult(i).fatally_failed() ? 1 : 0;
    return count;
  }

  std::string rootName = "root";
};

TEST_F(SignatureWindowTest, OnlyWhatTheKeySignedEverRuns) {
  const std::string unsignedSha = sha256Hex(service.root() / "files" / "unsigned" / "index.html");
  struct Case {
    const char* name;
    // The attack, from the window showing the signed bundle "live"; it returns once its outcome is
    // on record. `previewId` is set by a case that installs a signed preview bundle on its way.
    std::function<void(std::string& previewId)> attack;
    const char* shownAfter;  // "live" when refused; the page of a signed bundle that must install
    const char* unsignedSha256;  // the content a refused bundle must leave no cache entry of
  };
  auto attackThenRecord = [&](const json& list, const char* method, bool spin, bool thenReload) {
    const std::size_t loads = stored("loaded").size();
    eval(std::string("attack(") + list.dump() + ", '" + method + "', " + (spin ? "true" : "false") + ", " +
           (thenReload ? "true" : "false") + "); null");
    ASSERT_TRUE(pumpUntil([&] { return stored("attack").is_array() || loaded("unsigned"); }, std::chrono::seconds(60)));
    // The reload that follows has loaded a page again.
    if (thenReload) {
      ASSERT_TRUE(pumpUntil([&] { return stored("loaded").size() > loads; }));
    }
  };
  const Case cases[] = {
      {"the page downloads a manifest of plain hashes with a signed checksum taken from getLatest, then sets it",
       [&](std::string&) {
         archive("1.0.2", "other");
         offer({{"version", "1.0.2"}});
         const json latest = callFromPage("getLatest")["data"];
         ASSERT_EQ(latest["checksum"].get<std::string>().size(), 512u) << latest;
         attackThenRecord(json::array({{{"url", latest["url"]}, {"version", "6.6.6"}, {"checksum", latest["checksum"]},
                                        {"manifest", manifestOf("unsigned", false)}}}),
                          "set", false, false);
       },
       "live", unsignedSha.c_str()},
      {"the service offers a manifest of plain hashes in \"always\" mode",
       [&](std::string&) {
         json manifest = manifestOf("unsigned", false);
         offer({{"version", "2.0.0"}, {"checksum", signedNothing()},
                  {"manifest", {{{"file_name", "index.html"}, {"file", "unsigned/index.html"}, {"file_hash", manifest[0]["file_hash"]}}}}});
         foreground();
         ASSERT_TRUE(pumpUntil([&] { return heard("downloadFailed@2.0.0") || loaded("unsigned"); }, std::chrono::seconds(60)));
       },
       "live", unsignedSha.c_str()},
      {"a preview payload's manifest of plain hashes, through updatePreview",
       [&](std::string& previewId) {
         PayloadServer payloads;
         const std::string url = archive("9.0.0", "preview");
         ASSERT_EQ(callFromPage("startPreviewSession", {{"appId", "org.halvio.preview"},
                                                          {"payloadUrl", payloads.url("/p.json")}})["ok"], true);
         json downloaded = callFromPage("download", {{"url", url}, {"version", "9.0.0"},
                                                       {"checksum", signedHex(sha256Hex(service.root() / "bundles" / "9.0.0.zip"))}});
         ASSERT_EQ(downloaded["ok"], true) << downloaded;
         previewId = downloaded["data"]["id"];
         eval("Halvio.Plugins.HalvioUpdater.set({id: '" + previewId + "'}); null");
         ASSERT_TRUE(shows("preview"));
         eval(kHostileScript);
         payloads.answer("/p.json", {200, json{{"version", "9.5.0"}, {"checksum", signedNothing()},
                                               {"manifest", manifestOf("unsigned", false)}}.dump()});
         eval("Halvio.Plugins.HalvioUpdater.updatePreview({id: '" + previewId + "'}).then("
                "function (r) { note('attack', {outcome: 'updated'}); }, function (e) { note('attack', {outcome: e.message}); }); null");
         ASSERT_TRUE(pumpUntil([&] { return stored("attack").is_object() || loaded("unsigned"); }, std::chrono::seconds(60)));
         leavePreview();
       },
       "live", unsignedSha.c_str()},
      {"set kept waiting on an archive whose checksum the key did not sign",
       [&](std::string&) { attackThenRecord(unsignedArchive(), "set", true, false); }, "live", ""},
      {"next kept waiting on an archive whose checksum the key did not sign, then reload",
       [&](std::string&) { attackThenRecord(unsignedArchive(), "next", true, true); }, "live", ""},
      {"a preview started while the run's archive downloads, its checksum not the one the key signed",
       [&](std::string&) {
         archive("7.0.0", "unsigned");
         offer({{"version", "7.0.0"}, {"checksum", signedNothing()}});
         // The archive waits until the preview has started.
         service.setSwitch({{"path", "/bundles/7.0.0.zip"}, {"mode", "stall"}});
         eval("previewDuringRun('7.0.0'); null");
         foreground();
         ASSERT_TRUE(pumpUntil([&] { return stored("previewStarted") == true; }, std::chrono::seconds(60)));
         service.reset();  // releases the archive
         ASSERT_TRUE(pumpUntil([&] { return stored("attack").is_object() || loaded("unsigned"); }, std::chrono::seconds(60)));
         leavePreview();
       },
       "live", ""},
      {"the service offers a signed manifest in \"always\" mode",
       [&](std::string&) {
         offer({{"version", "3.0.0"}, {"checksum", signedNothing()},
                  {"manifest", {{{"file_name", "index.html"}, {"file", "signed/index.html"}}}}});
         foreground();
       },
       "signed", ""},
      {"the page keeps an old signed archive under the next version's name, which the service then offers as a manifest",
       [&](std::string&) {
         const std::string url = archive("0.9.0", "old");
         json kept = callFromPage("download", {{"url", url}, {"version", "3.0.0"},
                                                {"checksum", signedHex(sha256Hex(service.root() / "bundles" / "0.9.0.zip"))}});
         ASSERT_EQ(kept["ok"], true) << kept;
         const std::string keptId = kept["data"]["id"];
         offer({{"version", "3.0.0"}, {"checksum", signedNothing()},
                {"manifest", {{{"file_name", "index.html"}, {"file", "signed/index.html"}}}}});
         foreground();
         ASSERT_TRUE(pumpUntil([&] { return loaded("signed") || loaded("old"); }, std::chrono::seconds(60)));
         EXPECT_FALSE(loaded("old")) << stored("loaded");
         EXPECT_FALSE(records().contains(keptId));
         EXPECT_FALSE(bundleFolders().contains(keptId));
       },
       "signed", ""},
      {"the page downloads an empty manifest under the next version's name, which the service then offers",
       [&](std::string&) {
         json empty = callFromPage("download", {{"url", service.url("/bundles/none")}, {"version", "3.0.0"},
                                                 {"checksum", signedNothing()}, {"manifest", json::array()}});
         EXPECT_EQ(empty["ok"], false) << empty;
         offer({{"version", "3.0.0"}, {"checksum", signedNothing()},
                {"manifest", {{{"file_name", "index.html"}, {"file", "signed/index.html"}}}}});
         foreground();
       },
       "signed", ""},
      {"the page downloads a signed manifest and sets it",
       [&](std::string&) {
         json downloaded = callFromPage("download", {{"url", service.url("/bundles/none")}, {"version", "4.0.0"},
                                                       {"checksum", signedNothing()}, {"manifest", manifestOf("signed", true)}});
         ASSERT_EQ(downloaded["ok"], true) << downloaded;
         eval("Halvio.Plugins.HalvioUpdater.set({id: '" + downloaded["data"]["id"].get<std::string>() + "'}); null");
       },
       "signed", ""},
      {"the page downloads a signed archive and sets it",
       [&](std::string&) {
         const std::string url = archive("5.0.0", "signed");
         json downloaded = callFromPage("download", {{"url", url}, {"version", "5.0.0"},
                                                       {"checksum", signedHex(sha256Hex(service.root() / "bundles" / "5.0.0.zip"))}});
         ASSERT_EQ(downloaded["ok"], true) << downloaded;
         eval("Halvio.Plugins.HalvioUpdater.set({id: '" + downloaded["data"]["id"].get<std::string>() + "'}); null");
       },
       "signed", ""},
  };
  // One case; a failed assertion ends the case, and the next one still runs.
  auto run = [&](const Case& c) {
    service.reset();
    // The launch's run installs and shows the signed bundle "live".
    archive("1.0.1", "live");
    offer({{"version", "1.0.1"}});
    open();
    ASSERT_TRUE(shows("live"));
    ASSERT_TRUE(pumpUntil([&] { return current()["status"] == "success"; }));
    const std::string live = current()["id"];
    eval(kHostileScript);

    std::string previewId;
    const int failures = fatalFailures();
    c.attack(previewId);
    if (fatalFailures() > failures) return;
    const bool refused = std::string(c.shownAfter) == "live";
    ASSERT_TRUE(shows(c.shownAfter)) << stored("attack") << stored("heard");
    EXPECT_FALSE(loaded("unsigned")) << stored("loaded");
    if (refused) {
      // The live bundle, and the signed preview bundle a case installed (once the session is left,
      // the live bundle's confirmation may retire it as the old fallback).
      const std::set<std::string> allowed = {live, previewId};
      for (const auto& id : records()) EXPECT_TRUE(allowed.contains(id)) << id << " " << stored("attack");
      for (const auto& id : bundleFolders()) EXPECT_TRUE(allowed.contains(id)) << id << " " << stored("attack");
      EXPECT_TRUE(records().contains(live));
      EXPECT_TRUE(bundleFolders().contains(live));
      EXPECT_EQ(current()["id"], live);
    } else {
      ASSERT_TRUE(pumpUntil([&] { return current()["status"] == "success"; }));
    }
    EXPECT_EQ(leftovers(c.unsignedSha256), std::vector<std::string>{});
    const std::string shownId = current()["id"];

    // Nothing newer for the bundle on screen at the next launch.
    offer({{"version", current()["version"]}});
    restart();
    EXPECT_TRUE(shows(c.shownAfter));
    EXPECT_EQ(current()["id"], shownId);
    EXPECT_FALSE(loaded("unsigned")) << stored("loaded");
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = "case" + std::to_string(index++);
    run(c);
    closeWindow();
  }
}

// A signed manifest whose entries name one path, its file already in the content-hash cache from an
// earlier download: the bundle holds that file alone (no temporary name beside it) and shows.
TEST_F(SignatureWindowTest, AManifestNamingOnePathThriceFromTheCacheInstallsItsFileAlone) {
  offer({{"version", "1.0.0"}});
  open();
  ASSERT_TRUE(shows("builtin"));
  const json manifest = manifestOf("signed", true);
  json first = callFromPage("download", {{"url", service.url("/bundles/none")}, {"version", "2.0.0"},
                                         {"checksum", signedNothing()}, {"manifest", manifest}});
  ASSERT_EQ(first["ok"], true) << first;
  json thrice = callFromPage("download", {{"url", service.url("/bundles/none")}, {"version", "2.0.1"},
                                          {"checksum", signedNothing()},
                                          {"manifest", {manifest[0], manifest[0], manifest[0]}}});
  ASSERT_EQ(thrice["ok"], true) << thrice;
  const std::string id = thrice["data"]["id"];
  const fs::path folder = library() / Settings::bundleDirectory / id;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) files.push_back(fs::relative(entry.path(), folder).string());
  EXPECT_EQ(files, std::vector<std::string>{"index.html"});
  eval("Halvio.Plugins.HalvioUpdater.set({id: '" + id + "'}); null");
  EXPECT_TRUE(shows("signed"));
}

// What a refused download tells the page says what is wrong and where (a hash or a file the key
// cannot decode after the kind's own text, which a page may match), and names the container's paths
// relative to it; nothing of the download can be set or staged (an archive without an index.html
// included).
TEST_F(SignatureWindowTest, ARefusalTellsThePageWhatIsWrongAndNoContainerPath) {
  offer({{"version", "1.0.0"}});
  open();
  ASSERT_TRUE(shows("builtin"));
  const json plain = manifestOf("signed", false), signedHashes = manifestOf("signed", true);
  struct Case {
    const char* name;
    json options;
    std::string says;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"a manifest of plain hashes", {{"manifest", plain}},
       "Decoding the zip failed with this key: The file_hash of \"index.html\" is a plain SHA-256; with \"publicKey\" set, "
       "the service must sign it",
       {}},
      {"a file hash that is no signature",
       {{"manifest", {{{"file_name", "index.html"}, {"file_hash", "zz"}, {"download_url", plain[0]["download_url"]}}}}},
       "Decoding the zip failed with this key: The file_hash of \"index.html\" is neither hexadecimal nor Base64", {}},
      {"a session key that is neither IV nor key", {{"manifest", signedHashes}, {"sessionKey", "!!!:???"}},
       "Decoding the zip failed with this key: The file index.html cannot be decrypted with the offered session key", {}},
      {"a bundle folder that cannot be made", {{"manifest", signedHashes}}, " [Library/NoCloud/zephra_built_snapshots/",
       [&] {
         fs::remove_all(library() / Settings::bundleDirectory);
         writeFile(library() / Settings::bundleDirectory, "not a folder");
       }},
  };
  writeZip(service.root() / "bundles" / "8.0.0.zip", {zipFile("app.js", "document.title = 'no index';")});
  const Case archives[] = {
      {"a signed archive without an index.html",
       {{"url", service.url("/bundles/8.0.0.zip")}, {"checksum", signedHex(sha256Hex(service.root() / "bundles" / "8.0.0.zip"))}},
       "The downloaded bundle has no index.html", {}},
  };
  const std::string container = (tmp / rootName).string();
  auto refused = [&](const Case& c) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    json options = {{"url", service.url("/bundles/none")}, {"version", "2.0.0"}, {"checksum", signedNothing()}};
    options.update(c.options);
    const json answer = callFromPage("download", options);
    ASSERT_EQ(answer["ok"], false) << answer;
    const std::string message = answer["message"];
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    EXPECT_EQ(message.find(container), std::string::npos) << message;
    // Nothing of it could be set or staged. The answer is held: a range over a member of the
    // temporary would outlive it.
    const json listed = callFromPage("list");
    for (const auto& bundle : listed["data"]["bundles"]) EXPECT_EQ(bundle["status"], "error") << bundle;
  };
  for (const auto& c : archives) refused(c);
  for (const auto& c : cases) refused(c);
}

}  // namespace
}  // namespace updater::plugin::test
