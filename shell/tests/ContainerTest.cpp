// The application's container across processes of the real application: the demo binary runs as
// processes of its own, in D-Bus sessions of their own where a case needs them, and its page reports
// to a server in this process. One process at a time uses a container: one of another session (a
// second seat, ssh beside the desktop) says so and leaves it alone. And what is in the container is
// its owner's alone, whoever made it: the stores, the plugins, the engine, the web view.
#include "LaunchedApplication.h"
#include "PageReports.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/InstallTestSupport.h"

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using shelltest::Launch;
using shelltest::ourLines;
using shelltest::quoted;
using shelltest::Reports;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater::test;
using json = nlohmann::json;

// How the pages report; each tells the engine it is ready.
std::string commonScript(int port) { return shelltest::reportingScript(port) + "P.HalvioUpdater.notifyAppReady();\n"; }

void writeResources(const fs::path& resources, const std::string& appId, const LocalService& service,
                    const std::string& page) {
  writeFile(resources / "Info.json", shelltest::infoJson("Container Test", appId));
  writeFile(resources / "halvio.config.json",
            json{{"plugins",
                  {{"HalvioUpdater",
                    {{"updateUrl", service.url("/updates")},
                     {"statsUrl", service.url("/stats")},
                     {"channelUrl", service.url("/channel_self")},
                     {"autoUpdate", false},
                     {"publicKey", serviceKey().publicPem(true)}}}}}}
                .dump());
  writeFile(resources / "public" / "index.html", "<!doctype html><meta charset=\"utf-8\"><script>" + page + "</script>");
}

// The arguments that start the demo in a D-Bus session of its own, with a keyring, as a second seat
// or an ssh login has them.
std::vector<std::string> inASessionOfItsOwn(const std::vector<std::string>& demo) {
  std::vector<std::string> arguments{
      "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c",
      "echo -n '' | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$@\"", "sh"};
  arguments.insert(arguments.end(), demo.begin(), demo.end());
  return arguments;
}

// The process that holds the container, as its lock file names it, when that is the demo binary
// running; else 0. A test signals only this process.
pid_t holderOf(const fs::path& container) {
  const std::string text = readFile(container / ".halvio.lock");
  if (text.empty() || text.find_first_not_of("0123456789\n") != std::string::npos) return 0;
  const auto pid = static_cast<pid_t>(std::stol(text));
  std::error_code ec;
  if (pid <= 1 || fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::path(HALVIO_DEMO_BINARY)) return 0;
  return pid;
}

// Counts what an earlier launch acknowledged, then sets 200 more preferences, each acknowledged.
const char* kPreferencesPage = R"(
(async function () {
  var count = Number((await P.Preferences.get({key: 'count'})).value || 0), missing = 0;
  for (var i = 1; i <= count; i++)
    if ((await P.Preferences.get({key: 'k' + i})).value !== 'v' + i) missing++;
  for (var n = count + 1; n <= count + 200; n++) await P.Preferences.set({key: 'k' + n, value: 'v' + n});
  await P.Preferences.set({key: 'count', value: String(count + 200)});
  report({found: count, missing: missing, acknowledged: count + 200});
})();
)";

}  // namespace

// A second process on the container from another D-Bus session, where it cannot hand over: it says
// so in one line naming the container and the process that holds it, ends with status 1 and leaves
// the stores as they were. What the first one's page was told is stored stays, through its exit
// and into the next launch.
TEST(ContainerTest, AProcessOfAnotherSessionLeavesTheContainerToTheOneThatHoldsIt) {
  platform::testing::TempDir tmp("halvio-container");
  Reports reports;
  ASSERT_GT(reports.port(), 0);
  LocalService service;
  const std::string appId = "org.halvio.test.container" + std::to_string(getpid());
  const fs::path resources = tmp / "resources", container = tmp / "container";
  writeResources(resources, appId, service, commonScript(reports.port()) + kPreferencesPage);
  const auto demo = inASessionOfItsOwn(
      {HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container", container.string()});
  const fs::path store = container / "Library" / "Preferences" / (appId + ".json");

  Launch first(demo, tmp / "first.log");
  ASSERT_GT(first.pid(), 0);
  auto acknowledged = reports.wait(0, 60s);
  ASSERT_TRUE(acknowledged) << readFile(tmp / "first.log");
  EXPECT_EQ(*acknowledged, json({{"found", 0}, {"missing", 0}, {"acknowledged", 200}}));
  const auto preferences = treeSnapshot(store.parent_path());
  struct stat before {};
  ASSERT_EQ(::stat(store.c_str(), &before), 0);

  Launch second(demo, tmp / "second.log");
  ASSERT_GT(second.pid(), 0);
  EXPECT_EQ(second.waitForExit(60s), std::optional<int>(1)) << readFile(tmp / "second.log");
  const pid_t holder = holderOf(container);
  ASSERT_GT(holder, 1) << "the lock names no running application";
  EXPECT_EQ(ourLines(readFile(tmp / "second.log")),
            "halvio-demo: " + container.string() + ": the container is in use by process " + std::to_string(holder) +
                "; one process at a time may use it\n")
      << readFile(tmp / "second.log");
  EXPECT_EQ(reports.count(), 1u) << "the second process showed its page";
  EXPECT_EQ(treeSnapshot(store.parent_path()), preferences) << "the second process changed the stores";
  struct stat after {};
  ASSERT_EQ(::stat(store.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the store file was written again";

  ASSERT_EQ(::kill(holder, SIGTERM), 0);
  EXPECT_EQ(first.waitForExit(60s), std::optional<int>(0)) << readFile(tmp / "first.log");
  Launch third(demo, tmp / "third.log");
  ASSERT_GT(third.pid(), 0);
  auto found = reports.wait(1, 60s);
  ASSERT_TRUE(found) << readFile(tmp / "third.log");
  EXPECT_EQ(*found, json({{"found", 200}, {"missing", 0}, {"acknowledged", 400}}));
  const pid_t next = holderOf(container);
  ASSERT_GT(next, 1) << "the lock names no running application";
  ASSERT_EQ(::kill(next, SIGTERM), 0);
  EXPECT_EQ(third.waitForExit(60s), std::optional<int>(0)) << readFile(tmp / "third.log");
}

namespace {

// Everything below `root` (links excepted) that the group or others may use, with its mode.
std::string openToOthers(const fs::path& root) {
  std::string out;
  const auto check = [&](const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || S_ISLNK(status.st_mode)) return;
    if (status.st_mode & 077) {
      std::ostringstream mode;
      mode << std::oct << (status.st_mode & 07777);
      out += fs::relative(path, root).string() + " " + mode.str() + "\n";
    }
  };
  check(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) check(entry.path());
  return out;
}

// The page keeps something in each store it has: localStorage, IndexedDB, the preferences, files
// made, written, copied and downloaded, and a bundle the engine installs.
std::string everyStorePage(int port, const std::string& bundleUrl, const std::string& checksum) {
  return commonScript(port) + R"(
(async function () {
  localStorage.setItem('theme', 'dark');
  var stored = await new Promise(function (resolve) {
    var open = indexedDB.open('notes', 1);
    open.onupgradeneeded = function () { open.result.createObjectStore('notes'); };
    open.onerror = function () { resolve(false); };
    open.onsuccess = function () {
      var tx = open.result.transaction('notes', 'readwrite');
      tx.objectStore('notes').put('first note', 'first');
      tx.oncomplete = function () { resolve(true); };
      tx.onerror = function () { resolve(false); };
    };
  });
  var fs = P.Filesystem, r = {indexedDB: stored};
  r.preference = (await outcome(P.Preferences.set({key: 'theme', value: 'dark'}))).ok;
  r.mkdir = (await outcome(fs.mkdir({path: 'made/deeper', directory: 'DOCUMENTS', recursive: true}))).ok;
  r.write = (await outcome(fs.writeFile({path: 'made/deeper/note.txt', directory: 'DOCUMENTS', data: 'x', encoding: 'utf8'}))).ok;
  r.copy = (await outcome(fs.copy({from: 'made', to: 'copied', directory: 'DOCUMENTS'}))).ok;
  r.downloadFile = (await outcome(fs.downloadFile({url: 'http://127.0.0.1:)" + std::to_string(port) +
         R"(/file.txt', path: 'downloaded.txt', directory: 'DOCUMENTS'}))).ok;
  var bundle = await outcome(P.HalvioUpdater.download({url: )" + quoted(bundleUrl) + R"(, version: '2.0.0', checksum: )" +
         quoted(checksum) + R"(}));
  r.bundle = bundle.ok ? bundle.value.id : bundle.message;
  await report(r);
})();
)";
}

}  // namespace

// An existing container an older version made 0755/0644 is tightened at start, and everything
// made in it while the application runs, by the stores, the plugins, the engine and the web view's
// helper processes, is its owner's alone, though the application was started with the usual mask.
TEST(ContainerTest, EverythingInTheContainerIsItsOwnersAlone) {
  platform::testing::TempDir tmp("halvio-container");
  Reports reports(std::map<std::string, std::string>{{"/file.txt", "downloaded by the page"}});
  ASSERT_GT(reports.port(), 0);
  LocalService service;
  const std::string appId = "org.halvio.test.owner" + std::to_string(getpid());
  const fs::path resources = tmp / "resources", container = tmp / "container";
  writeZip(service.root() / "bundles" / "2.0.0.zip",
           {zipFile("index.html", "<p>2.0.0</p>"), zipFile("assets/app.js", "var version = '2.0.0';")});
  const std::string checksum = hexOf(serviceKey().sign(sha256Of(readBytes(service.root() / "bundles" / "2.0.0.zip"))));
  writeResources(resources, appId, service, everyStorePage(reports.port(), service.url("/bundles/2.0.0.zip"), checksum));

  // What an older version left: everything open to others.
  const mode_t mask = ::umask(022);
  writeFile(container / "Documents" / "old.txt", "kept");
  writeFile(container / "Library" / "Preferences" / (appId + ".json"), R"({"kept": "yes"})");
  writeFile(container / "Library" / "WebKit" / "old" / "localstorage" / "old.sqlite3", "x");
  ASSERT_NE(openToOthers(container), "");

  Launch application({HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container", container.string()},
                     tmp / "application.log");
  ::umask(mask);
  ASSERT_GT(application.pid(), 0);
  auto r = reports.wait(0, 60s);
  ASSERT_TRUE(r) << readFile(tmp / "application.log");
  EXPECT_EQ((*r)["indexedDB"], true) << *r;
  for (const char* step : {"preference", "mkdir", "write", "copy", "downloadFile"})
    EXPECT_EQ((*r)[step], true) << step << ": " << *r;
  ASSERT_TRUE((*r)["bundle"].is_string()) << *r;
  const std::string bundle = (*r)["bundle"];
  ASSERT_TRUE(application.signal(SIGTERM));
  EXPECT_EQ(application.waitForExit(60s), std::optional<int>(0)) << readFile(tmp / "application.log");

  // Everything is there, and nothing is open to others.
  const fs::path documents = container / "Documents";
  EXPECT_EQ(readFile(documents / "copied" / "deeper" / "note.txt"), "x");
  EXPECT_EQ(readFile(documents / "downloaded.txt"), "downloaded by the page");
  EXPECT_EQ(readFile(documents / "old.txt"), "kept");
  EXPECT_EQ(readFile(container / "Library" / "NoCloud" / "zephra_built_snapshots" / bundle / "assets" / "app.js"),
            "var version = '2.0.0';")
      << bundle;
  std::string webViewStores;
  for (const auto& entry : fs::recursive_directory_iterator(container / "Library" / "WebKit"))
    if (entry.is_directory() && entry.path().filename() != "old") webViewStores += entry.path().filename().string() + " ";
  EXPECT_NE(webViewStores.find("localstorage"), std::string::npos) << webViewStores;
  EXPECT_NE(webViewStores.find("indexeddb"), std::string::npos) << webViewStores;
  EXPECT_EQ(openToOthers(container), "");
}
