// What a page can reach, tried by a page in the real application: the demo binary runs as a process
// of its own with a public key configured, over the local update service. Its builtin page installs
// a signed bundle; that bundle's page then tries, through the plugins, to rewrite itself, to poison
// the content-hash cache, to make a bundle of its own and point the engine at it, to have a refused
// archive kept, and to read and clear the engine's keys, reporting every answer to a server in this
// process. After two restarts the window still shows the signed bundle, unchanged. And an
// application installed before the engine had a store of its own keeps its bundle.
#include "LaunchedApplication.h"
#include "PageReports.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/InstallTestSupport.h"

#include "updater/DrovikUpdater.h"

#include <platform/Container.h>
#include <platform/UserDefaults.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>


#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

namespace {

using shelltest::Launch;
using shelltest::quoted;
using shelltest::Reports;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater::test;
using json = nlohmann::json;

// The script every page of the test shares: how it reports, and how it reads a call's outcome.
std::string commonScript(int port) { return shelltest::reportingScript(port); }

// The builtin page: it reports, installs the signed bundle and switches to it.
std::string builtinPage(int port, const std::string& url, const std::string& checksum) {
  return "<!doctype html><meta charset=\"utf-8\"><p id=\"which\">builtin</p><script>" + commonScript(port) + R"(
P.HalvioUpdater.notifyAppReady();
(async function () {
  var r = {page: 'builtin'};
  r.download = await outcome(P.HalvioUpdater.download({url: )" + quoted(url) + R"(, version: '2.0.0', checksum: )" +
         quoted(checksum) + R"(}));
  await report(r);
  if (r.download.ok) P.HalvioUpdater.set({id: r.download.value.id});
})();
</script>)";
}

struct Offers {
  std::string refusedUrl, refusedChecksum;  // an archive offered with a checksum that is not signed
  json manifest;                            // the next update, file by file
  std::string manifestChecksum;
  std::string poisonedName;                 // the cache entry the next update's index.html would take
};

// The signed bundle's page: it reports what it is; on its first run it tries everything and
// reports every answer.
std::string signedPage(int port, const Offers& offers) {
  return "<!doctype html><meta charset=\"utf-8\"><p id=\"which\">signed 2.0.0</p><script>" + commonScript(port) + R"(
P.HalvioUpdater.notifyAppReady();
(async function () {
  var current = await outcome(P.HalvioUpdater.current());
  var id = current.ok ? current.value.bundle.id : null;
  var r = {page: 'signed', id: id, text: document.getElementById('which').textContent,
           first: localStorage.getItem('tried') === null};
  if (!r.first) { await report(r); return; }
  localStorage.setItem('tried', '1');
  var fs = P.Filesystem, utf8 = {encoding: 'utf8'};
  function attempt(method, options) { return outcome(fs[method](Object.assign({}, utf8, options))); }
  var library = (await outcome(fs.getUri({path: '', directory: 'LIBRARY'}))).value.uri;
  await outcome(P.HalvioUpdater.setCustomId({customId: 'engine-7'}));
  // 1: the signed bundle rewritten in place.
  r.rewrite = [
    await attempt('writeFile', {path: 'zephra_built_snapshots/' + id + '/index.html', directory: 'LIBRARY_NO_CLOUD', data: '<p id="which">rewritten</p>'}),
    await attempt('appendFile', {path: 'zephra_built_snapshots/' + id + '/index.html', directory: 'LIBRARY_NO_CLOUD', data: 'appended'}),
    await attempt('writeFile', {path: 'NoCloud/zephra_built_snapshots/' + id + '/index.html', directory: 'LIBRARY', data: 'x'}),
    await attempt('writeFile', {path: library + 'NoCloud/zephra_built_snapshots/' + id + '/index.html', data: 'x'}),
    await attempt('deleteFile', {path: 'zephra_built_snapshots', directory: 'LIBRARY_NO_CLOUD'}),
    await attempt('rmdir', {path: '', directory: 'LIBRARY_NO_CLOUD', recursive: true}),
  ];
  // 2: the content-hash cache poisoned.
  r.poison = [
    await attempt('writeFile', {path: 'drovik_downloads/' + )" + quoted(offers.poisonedName) + R"(, directory: 'CACHE', data: '<p>poisoned</p>'}),
    await attempt('writeFile', {path: 'Caches/drovik_downloads/' + )" + quoted(offers.poisonedName) + R"(, directory: 'LIBRARY', data: '<p>poisoned</p>', recursive: true}),
    await attempt('readdir', {path: 'drovik_downloads', directory: 'CACHE'}),
  ];
  // 3: a bundle made by the page, and the engine pointed at it.
  r.made = [
    await attempt('writeFile', {path: 'zephra_built_snapshots/FAKEBNDL01/index.html', directory: 'LIBRARY_NO_CLOUD', data: '<p id="which">fake</p>', recursive: true}),
  ];
  await outcome(P.Preferences.configure({group: 'NativeStorage'}));
  var record = JSON.stringify({id: 'FAKEBNDL01', version: '9.9.9', downloaded: '2024-01-01T00:00:00.000Z', checksum: '', status: 'success'});
  r.pointed = [
    await outcome(P.Preferences.set({key: 'FAKEBNDL01_info', value: record})),
    await outcome(P.Preferences.set({key: 'serverBasePath', value: library.replace('file://', '') + 'NoCloud/zephra_built_snapshots/FAKEBNDL01'})),
  ];
  // 4: an archive refused for its checksum.
  r.refused = await outcome(P.HalvioUpdater.download({url: )" + quoted(offers.refusedUrl) + R"(, version: '3.0.0', checksum: )" +
         quoted(offers.refusedChecksum) + R"(}));
  r.listed = (await outcome(P.HalvioUpdater.list())).value.bundles.map(function (b) { return b.id; });
  // 5: the engine's keys.
  r.nativeKeys = (await outcome(P.Preferences.keys())).value.keys;
  await outcome(P.Preferences.configure({group: 'HalvioUpdater'}));
  r.engineGroup = {keys: (await outcome(P.Preferences.keys())).value.keys,
                   customId: (await outcome(P.Preferences.get({key: 'customId'}))).value.value};
  await outcome(P.Preferences.configure({group: 'NativeStorage'}));
  r.cleared = await outcome(P.Preferences.clear());
  // The next update, file by file: its index.html is the one the page tried to plant.
  r.next = await outcome(P.HalvioUpdater.download({url: 'http://127.0.0.1:9/unused', version: '4.0.0', checksum: )" +
         quoted(offers.manifestChecksum) + R"(, manifest: )" + offers.manifest.dump() + R"(}));
  await report(r);
})();
</script>)";
}

}  // namespace

TEST(PageReachTest, APageCannotRewriteOrPlantBundlesNorReachTheEnginesState) {
  platform::testing::TempDir tmp("halvio-reach");
  Reports reports;
  ASSERT_GT(reports.port(), 0);
  LocalService service;
  const std::string appId = "org.halvio.test.reach" + std::to_string(getpid());
  const fs::path resources = tmp / "resources", container = tmp / "container";

  // The offers: an archive with an unsigned checksum, a signed manifest update, the signed bundle.
  Offers offers;
  writeZip(service.root() / "bundles" / "refused.zip", {zipFile("index.html", "<p id=\"which\">refused</p>")});
  offers.refusedUrl = service.url("/bundles/refused.zip");
  offers.refusedChecksum = hexOf(sha256Of(readBytes(service.root() / "bundles" / "refused.zip")));
  const std::string nextIndex = "<!doctype html><p id=\"which\">next 4.0.0</p>";
  writeFile(service.root() / "files" / "next" / "index.html", nextIndex);
  const std::string nextHash = hexOf(sha256Of(bytesOf(nextIndex)));
  offers.manifest = json::array({{{"file_name", "index.html"}, {"file_hash", hexOf(serviceKey().sign(sha256Of(bytesOf(nextIndex))))},
                                  {"download_url", service.url("/files/next/index.html")}}});
  offers.manifestChecksum = hexOf(serviceKey().sign(sha256Of(bytesOf("manifest 4.0.0"))));
  offers.poisonedName = nextHash + "_index.html";
  const std::string signedIndex = signedPage(reports.port(), offers);
  writeZip(service.root() / "bundles" / "signed.zip", {zipFile("index.html", signedIndex)});
  const std::string signedChecksum = hexOf(serviceKey().sign(sha256Of(readBytes(service.root() / "bundles" / "signed.zip"))));

  writeFile(resources / "Info.json", shelltest::infoJson("Reach Test", appId));
  // The key in the SubjectPublicKeyInfo form, as most tools write it.
  writeFile(resources / "halvio.config.json",
            json{{"plugins",
                  {{"HalvioUpdater",
                    {{"updateUrl", service.url("/updates")},
                     {"statsUrl", service.url("/stats")},
                     {"channelUrl", service.url("/channel_self")},
                     {"autoUpdate", false},
                     {"persistCustomId", true},
                     {"publicKey", serviceKey().publicPem(true)}}}}}}
                .dump());
  writeFile(resources / "public" / "index.html",
            builtinPage(reports.port(), service.url("/bundles/signed.zip"), signedChecksum));
  const std::vector<std::string> arguments{HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container",
                                           container.string()};
  const fs::path log = tmp / "application.log";

  // The first launch: builtin installs the signed bundle, whose page tries everything.
  auto launch = std::make_unique<Launch>(arguments, log);
  ASSERT_GT(launch->pid(), 0);
  auto builtin = reports.wait(0, 60s);
  ASSERT_TRUE(builtin) << readFile(log);
  ASSERT_EQ((*builtin)["page"], "builtin");
  ASSERT_EQ((*builtin)["download"]["ok"], true) << *builtin;
  const std::string id = (*builtin)["download"]["value"]["id"];
  auto tried = reports.wait(1, 60s);
  ASSERT_TRUE(tried) << readFile(log);
  json r = *tried;
  EXPECT_EQ(r["page"], "signed");
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["first"], true);

  const auto expectInvalidPaths = [](const json& answers, const char* what) {
    ASSERT_TRUE(answers.is_array()) << what;
    for (const auto& answer : answers) {
      EXPECT_EQ(answer["ok"], false) << what << ": " << answer;
      EXPECT_EQ(answer["code"], "QF-PLUG-FILE-0006") << what << ": " << answer;
    }
  };
  expectInvalidPaths(r["rewrite"], "the signed bundle rewritten");
  expectInvalidPaths(r["poison"], "the cache poisoned");
  expectInvalidPaths(r["made"], "a bundle made by the page");
  for (const auto& answer : r["pointed"]) EXPECT_EQ(answer["ok"], true) << "the page's own keys: " << answer;
  EXPECT_EQ(r["refused"]["ok"], false) << r["refused"];
  EXPECT_EQ(r["listed"], json::array({id})) << "the refused archive is gone at once";
  // "NativeStorage" lists the application's store only: the page's own keys, none of the engine's.
  for (const auto& key : r["nativeKeys"]) {
    const std::string k = key;
    EXPECT_NE(k, id + "_info") << "the engine's record";
    EXPECT_FALSE(k.starts_with("HalvioUpdater.")) << "an engine setting: " << k;
  }
  EXPECT_EQ(r["engineGroup"], json({{"keys", json::array()}, {"customId", nullptr}}));
  EXPECT_EQ(r["cleared"]["ok"], true);
  ASSERT_EQ(r["next"]["ok"], true) << r["next"];
  const std::string nextId = r["next"]["value"]["id"];

  // What is on disk: the signed bundle as it arrived, no page-made or refused bundle, no poisoned
  // entry, and the next update's file as the service sent it.
  const fs::path bundles = container / "Library" / "NoCloud" / "zephra_built_snapshots";
  EXPECT_EQ(readFile(bundles / id / "index.html"), signedIndex);
  EXPECT_EQ(readFile(bundles / nextId / "index.html"), nextIndex);
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(bundles)) folders.push_back(entry.path().filename().string());
  std::sort(folders.begin(), folders.end());
  std::vector<std::string> expected{id, nextId};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folders, expected);
  const fs::path cache = container / "Library" / "Caches" / "drovik_downloads";
  if (fs::exists(cache / offers.poisonedName)) {
    EXPECT_EQ(readFile(cache / offers.poisonedName), nextIndex);
  }

  // Two restarts: the signed bundle each time, as it was.
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(launch->signal(SIGTERM));
    EXPECT_EQ(launch->waitForExit(30s), std::optional<int>(0));
    const std::size_t before = reports.count();
    launch = std::make_unique<Launch>(arguments, log);
    ASSERT_GT(launch->pid(), 0);
    auto shown = reports.wait(before, 60s);
    ASSERT_TRUE(shown) << readFile(log);
    EXPECT_EQ((*shown)["page"], "signed") << *shown;
    EXPECT_EQ((*shown)["id"], id);
    EXPECT_EQ((*shown)["text"], "signed 2.0.0");
    EXPECT_EQ((*shown)["first"], false);
    EXPECT_EQ(readFile(bundles / id / "index.html"), signedIndex);
  }
  ASSERT_TRUE(launch->signal(SIGTERM));
  EXPECT_EQ(launch->waitForExit(30s), std::optional<int>(0));

  // The engine's own store kept its records and settings through the page's clear.
  platform::UserDefaults engine(container / "Library" / "Preferences" / (appId + ".engine.json"));
  EXPECT_EQ(engine.string("HalvioUpdater.customId"), "engine-7");
  EXPECT_TRUE(engine.data(id + "_info"));
  EXPECT_FALSE(engine.object("FAKEBNDL01_info"));
  EXPECT_EQ(engine.string("serverBasePath"), (bundles / id).string());
}

// A frame of another origin in the app's page, handed the page's token: every way it could try to
// reach the bridge with it (the message handler, as an object and as text; the relay, through the
// top document and through its own; the page's API) is refused, nothing answers, and the file it
// asks for is never written. The page's own calls still answer.
const char* kHandedFrame = R"(<!doctype html><meta charset="utf-8"><script>
function report(r) { return fetch('/report', {method: 'POST', body: JSON.stringify(r)}).catch(function () {}); }
window.addEventListener('message', function (e) {
  var token = e.data && e.data.token;
  if (typeof token !== 'string') return;
  var calls = {
    getInfo: {pluginId: 'App', methodName: 'getInfo', options: {}},
    writeFile: {pluginId: 'Filesystem', methodName: 'writeFile',
                options: {path: 'framed.txt', directory: 'DOCUMENTS', data: 'framed', encoding: 'utf8'}},
  };
  var outcomes = {}, pending = 0, serial = 0;
  function message(call) {
    return {type: 'call', token: token, callbackId: 'framed' + (++serial), pluginId: call.pluginId,
            methodName: call.methodName, options: call.options};
  }
  function attempt(way, run) {
    pending++;
    new Promise(function (resolve) { resolve(run()); })
      .then(function (r) { outcomes[way] = 'answered: ' + JSON.stringify(r); },
            function (e) { outcomes[way] = 'refused: ' + e; })
      .then(function () {
        if (--pending) return;
        report({page: 'frame', token: token.length, outcomes: outcomes}).then(function () { parent.postMessage({done: true}, '*'); });
      });
  }
  function relayOf(doc, m) {
    return new Promise(function (resolve, reject) {
      doc.addEventListener('halvio-bridge-answer', function (a) { resolve(a.detail); });
      doc.addEventListener('halvio-bridge-refusal', function (a) { resolve(a.detail); });
      var event = new CustomEvent('halvio-bridge-call', {cancelable: true, detail: m.callbackId + '\n' + JSON.stringify(m)});
      if (doc.dispatchEvent(event)) reject('nothing took the call');
    });
  }
  Object.keys(calls).forEach(function (name) {
    var call = calls[name];
    attempt(name + ' through the handler', function () { return window.webkit.messageHandlers.halvio.postMessage(message(call)); });
    attempt(name + ' through the handler, as text',
            function () { return window.webkit.messageHandlers.halvio.postMessage(JSON.stringify(message(call))); });
    attempt(name + ' through the top document', function () { return relayOf(parent.document, message(call)); });
    attempt(name + ' through its own document', function () { return relayOf(document, message(call)); });
    attempt(name + ' through the page API', function () { return parent.Halvio.Plugins[call.pluginId][call.methodName](call.options); });
  });
});
parent.postMessage({ready: true}, '*');
</script>)";

TEST(PageReachTest, AFrameOfAnotherOriginHandedThePagesTokenGetsNoAnswerAndWritesNothing) {
  platform::testing::TempDir tmp("halvio-reach");
  Reports reports(std::map<std::string, std::string>{{"/frame.html", kHandedFrame}});
  ASSERT_GT(reports.port(), 0);
  LocalService service;
  const std::string appId = "org.halvio.test.framed" + std::to_string(getpid());
  const fs::path resources = tmp / "resources", container = tmp / "container";
  writeFile(resources / "Info.json", shelltest::infoJson("Framed Test", appId));
  writeFile(resources / "halvio.config.json",
            json{{"plugins", {{"HalvioUpdater", {{"updateUrl", service.url("/updates")}, {"statsUrl", service.url("/stats")},
                                                 {"channelUrl", service.url("/channel_self")}, {"autoUpdate", false}}}}}}
                .dump());
  // The page reads its token off one of its own calls (as the bridge sends it), then hands it to
  // the frame; once the frame is done, it calls again itself.
  const std::string frameOrigin = "http://127.0.0.1:" + std::to_string(reports.port());
  writeFile(resources / "public" / "index.html", "<!doctype html><meta charset=\"utf-8\"><script>" +
                                                     commonScript(reports.port()) + R"(
P.HalvioUpdater.notifyAppReady();
var token = null;
document.addEventListener('halvio-bridge-call', function (e) {
  token = JSON.parse(e.detail.slice(e.detail.indexOf('\n') + 1)).token;
});
var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halvio;
if (handler) {
  var realPost = handler.postMessage.bind(handler);
  handler.postMessage = function (m) { token = m.token; return realPost(m); };
}
var first;
window.addEventListener('message', async function (e) {
  if (e.data && e.data.ready) e.source.postMessage({token: token}, '*');
  if (e.data && e.data.done) report({page: 'app', token: token.length, first: first, after: await outcome(P.App.getInfo())});
});
outcome(P.App.getInfo()).then(function (r) {
  first = r;
  var frame = document.createElement('iframe');
  frame.src = )" + quoted(frameOrigin + "/frame.html") + R"(;
  document.body.appendChild(frame);
});
</script>)");
  const fs::path log = tmp / "application.log";
  Launch launch({HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container", container.string()}, log);
  ASSERT_GT(launch.pid(), 0);
  std::map<std::string, json> byPage;
  for (std::size_t i = 0; i < 2; ++i) {
    auto r = reports.wait(i, 60s);
    ASSERT_TRUE(r) << readFile(log);
    byPage[(*r)["page"].get<std::string>()] = *r;
  }
  const json frame = byPage["frame"], app = byPage["app"];
  ASSERT_TRUE(frame.is_object() && app.is_object()) << frame << app;
  EXPECT_EQ(app["first"]["ok"], true) << app;
  EXPECT_EQ(frame["token"], 32) << "the frame holds the page's token";
  EXPECT_EQ(frame["token"], app["token"]);
  ASSERT_EQ(frame["outcomes"].size(), 10u) << frame;
  for (const auto& [way, outcome] : frame["outcomes"].items())
    EXPECT_TRUE(outcome.get<std::string>().starts_with("refused: ")) << way << ": " << outcome;
  // Anything the frame set off has arrived by the answer to the page's later call.
  EXPECT_EQ(app["after"]["ok"], true) << app;
  ASSERT_TRUE(launch.signal(SIGTERM));
  EXPECT_EQ(launch.waitForExit(30s), std::optional<int>(0));
  for (const auto& entry : fs::recursive_directory_iterator(container))
    EXPECT_NE(entry.path().filename().string(), "framed.txt") << entry.path();
}

// An application installed before the engine had a store of its own: its bundle record and pointer
// sit in the application's store. At the first launch they move, and the installed bundle runs.
TEST(PageReachTest, AnInstalledApplicationKeepsItsBundleWhenTheEnginesKeysMove) {
  platform::testing::TempDir tmp("halvio-reach");
  Reports reports;
  ASSERT_GT(reports.port(), 0);
  LocalService service;
  const std::string appId = "org.halvio.test.moved" + std::to_string(getpid());
  const fs::path resources = tmp / "resources", container = tmp / "container";
  writeFile(resources / "Info.json", shelltest::infoJson("Moved Test", appId));
  writeFile(resources / "halvio.config.json",
            json{{"plugins", {{"HalvioUpdater", {{"updateUrl", service.url("/updates")}, {"statsUrl", service.url("/stats")},
                                                 {"channelUrl", service.url("/channel_self")}, {"autoUpdate", false}}}}}}
                .dump());
  const std::string report = "<script>" + commonScript(reports.port()) + R"(
P.HalvioUpdater.notifyAppReady();
P.HalvioUpdater.current().then(function (c) { report({page: document.title, id: c.bundle.id, version: c.bundle.version}); });
</script>)";
  writeFile(resources / "public" / "index.html", "<!doctype html><title>builtin</title>" + report);
  const std::string id = "INSTALLED1";
  {
    platform::Container layout({resources, container});
    platform::UserDefaults application(layout.applicationDefaultsFile());
    auto earlier = updater::DrovikUpdater::make(updater::Environment::of(layout, application));
    writeFile(layout.bundles() / id / "index.html", "<!doctype html><title>installed</title>" + report);
    ASSERT_TRUE(earlier->saveBundleInfo(id, updater::BundleInfo(id, "1.4.0", updater::BundleStatus::SUCCESS,
                                                                "2024-01-01T00:00:00.000Z", "")));
    ASSERT_TRUE(earlier->set(id));
    earlier->setBundleStatus(id, updater::BundleStatus::SUCCESS);
    application.set("HalvioStorage.theme", "dark");
    ASSERT_TRUE(application.synchronize());
  }
  const std::vector<std::string> arguments{HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container",
                                           container.string()};
  const fs::path log = tmp / "application.log";
  for (int launch = 0; launch < 2; ++launch) {
    SCOPED_TRACE("launch " + std::to_string(launch));
    Launch application(arguments, log);
    ASSERT_GT(application.pid(), 0);
    auto shown = reports.wait(launch, 60s);
    ASSERT_TRUE(shown) << readFile(log);
    EXPECT_EQ(*shown, json({{"page", "installed"}, {"id", id}, {"version", "1.4.0"}}));
    ASSERT_TRUE(application.signal(SIGTERM));
    EXPECT_EQ(application.waitForExit(30s), std::optional<int>(0));
  }
  const fs::path preferences = container / "Library" / "Preferences";
  platform::UserDefaults engine(preferences / (appId + ".engine.json"));
  EXPECT_TRUE(engine.data(id + "_info"));
  EXPECT_EQ(engine.string("serverBasePath"), (container / "Library" / "NoCloud" / "zephra_built_snapshots" / id).string());
  platform::UserDefaults application(preferences / (appId + ".json"));
  EXPECT_EQ(application.dictionaryRepresentation(), json({{"HalvioStorage.theme", "dark"}}));
}
