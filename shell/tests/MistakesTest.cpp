// The mistakes a newcomer makes in the configuration and the update service, each made in a fresh
// container of the real application (the demo binary as a process of its own, over the local
// update service): the one line that says what to change is printed, once, and the application
// still starts on its builtin bundle, whose page hears the automatic run's end ("appReady"). A
// headless update's exit status tells a refused or failed update from an applied one.
#include "LaunchedApplication.h"
#include "PageReports.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/InstallTestSupport.h"

#include <platform/testing/LoopbackPort.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater::test;
using json = nlohmann::json;
using shelltest::Launch;
using shelltest::occurrences;
using shelltest::Reports;


// The builtin page: ready at once; on the automatic run's end it reports the run's status and the
// bundle it runs.
std::string builtinPage(int port) {
  return R"(<!doctype html><meta charset="utf-8"><p>builtin</p><script>
document.addEventListener('deviceready', function () {
  var updater = Halvio.Plugins.HalvioUpdater;
  updater.notifyAppReady();
  updater.addListener('appReady', function (event) {
    updater.current().then(function (answer) {
      fetch('http://127.0.0.1:)" +
         std::to_string(port) + R"(/report', {method: 'POST', mode: 'no-cors',
            body: JSON.stringify({status: event.status, shown: answer.bundle.id})});
    });
  });
});
</script>)";
}

}  // namespace

TEST(MistakesTest, EachMistakeIsNamedInOneLineAndTheBuiltinBundleRuns) {
  Reports reports;
  ASSERT_GT(reports.port(), 0);
  LocalService service;
  const std::string good = service.url("/updates");
  const std::string dead = "http://127.0.0.1:" + std::to_string(platform::testing::freeLoopbackPort()) + "/updates";
  const std::string hostPort = good.substr(std::string("http://").size());  // "127.0.0.1:<port>/updates"

  // What the service offers: 1.1.0 as an archive, or file by file; its checksums signed with the
  // service's key, or plain.
  const std::string latest = (service.root() / "channels" / "production" / "latest.json").string();
  writeZip(service.root() / "bundles" / "1.1.0.zip", {zipFile("index.html", "<!doctype html><p>1.1.0</p>")});
  writeFile(service.root() / "files" / "1.1.0" / "index.html", "<!doctype html><p>1.1.0</p>");
  writeFile(service.root() / "files" / "1.1.0" / "app.js", "console.log('1.1.0');");
  const auto offerArchive = [&] {
    service.signWith(serviceKey().privatePem());
    writeFile(latest, R"({"version": "1.1.0"})");
  };
  const auto offerPlainArchive = [&] {
    service.signWith("");
    writeFile(latest, R"({"version": "1.1.0"})");
  };
  // The offer's own checksum signed, as the guide's is; the files' hashes plain.
  const auto offerPlainManifest = [&] {
    service.signWith("");
    writeFile(latest, json{{"version", "1.1.0"},
                           {"checksum", hexOf(serviceKey().sign(sha256Of(bytesOf("1.1.0"))))},
                           {"manifest", json::array({{{"file_name", "index.html"}, {"file", "1.1.0/index.html"}},
                                                     {{"file_name", "app.js"}, {"file", "1.1.0/app.js"}}})}}
                          .dump());
  };

  // The updater's section as the guide writes it, with the service's key.
  const auto section = [&](const json& changes) {
    json updater = {{"updateUrl", good},
                    {"statsUrl", service.url("/stats")},
                    {"channelUrl", service.url("/channel_self")},
                    {"publicKey", serviceKey().publicPem(true)}};
    for (const auto& [key, value] : changes.items()) {
      if (value.is_null()) updater.erase(key);
      else updater[key] = value;
    }
    return updater;
  };
  const auto withUpdater = [&](const json& changes) { return json{{"plugins", {{"HalvioUpdater", section(changes)}}}}; };
  const std::string where = "halvio.config.json: \"plugins.HalvioUpdater.";

  struct Case {
    const char* name;
    json configuration;
    std::function<void()> offer;
    std::string line;                 // printed exactly once
    std::vector<std::string> extra = {};  // arguments beside the resources and the container
    std::string status = "";              // of "appReady"; empty: any
  };
  const Case cases[] = {
      {"misspelt key", withUpdater({{"autoUpdat", false}}), offerArchive,
       where + "autoUpdat\" is not a key the HalvioUpdater plugin reads, so it is ignored; did you mean "
               "\"autoUpdate\"?"},
      {"misspelt plugin section", json{{"plugins", {{"HalvioUpdate", section({})}}}}, offerArchive,
       "\"plugins.HalvioUpdate\" is not a plugin of this application, so it is ignored; did you mean "
       "\"HalvioUpdater\"?"},
      {"\"plugin\" for \"plugins\"", json{{"plugin", {{"HalvioUpdater", section({})}}}}, offerArchive,
       "\"plugin\" is not a key the application reads, so it is ignored; did you mean \"plugins\"?"},
      {"updateUrl without a scheme", withUpdater({{"updateUrl", hostPort}}), offerArchive,
       where + "updateUrl\" is \"" + hostPort + "\", not an address with http:// or https:// and a host", {},
       "Error no url or wrong format"},
      // Warned about at start-up, and by the same rule never asked afterwards.
      {"updateUrl with its host for a scheme", withUpdater({{"updateUrl", "localhost" + hostPort.substr(9)}}),
       offerArchive, where + "updateUrl\" is \"localhost" + hostPort.substr(9) + "\", not an address with http://", {},
       "Error no url or wrong format"},
      {"statsUrl without a scheme", withUpdater({{"statsUrl", "127.0.0.1/stats"}}), offerArchive,
       where + "statsUrl\" is \"127.0.0.1/stats\", not an address with http:// or https:// and a host; no "
               "statistics can be sent"},
      {"a service where nothing listens", withUpdater({{"updateUrl", dead}}), offerArchive,
       "The update service at " + dead + " could not be asked: "},
      {"a public key that did not sign the update", withUpdater({{"publicKey", otherKey().publicPem(true)}}),
       offerArchive, "is not signed by the private half of \"publicKey\""},
      {"a plain checksum offered to an application with a key", withUpdater({}), offerPlainArchive,
       "The checksum is a plain SHA-256; with \"publicKey\" set, the service must sign it with its private key"},
      {"plain file hashes offered to an application with a key", withUpdater({}), offerPlainManifest,
       "Refused the update 1.1.0"},
      {"appReadyTimeout below its least", withUpdater({{"appReadyTimeout", 500}}), offerArchive,
       where + "appReadyTimeout\" is 500, below the least, 1000 ms; using 1000"},
      {"periodCheckDelay below its least", withUpdater({{"periodCheckDelay", 60}}), offerArchive,
       where + "periodCheckDelay\" is 60, below the least, 600 s"},
      {"--update-now with updates off", withUpdater({{"autoUpdate", false}}), offerArchive,
       "--update-now has nothing to do: automatic updates are off (\"autoUpdate\" is false in halvio.config.json)",
       {"--update-now"}},
      {"--update-now in onlyDownload", withUpdater({{"autoUpdate", "onlyDownload"}}), offerArchive,
       "--update-now: \"autoUpdate\" is \"onlyDownload\" in halvio.config.json", {"--update-now"},
       "update downloaded, autoUpdate onlyDownload"},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tmp("halvio-mistake");
    const std::string appId = "org.halvio.test.mistake" + std::to_string(getpid()) + "x" + std::to_string(row++);
    const fs::path resources = tmp / "resources", container = tmp / "container";
    writeFile(resources / "Info.json", shelltest::infoJson("Mistake Test", appId));
    writeFile(resources / "halvio.config.json", c.configuration.dump());
    writeFile(resources / "public" / "index.html", builtinPage(reports.port()));
    service.reset();
    c.offer();
    std::vector<std::string> arguments{HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container",
                                       container.string()};
    arguments.insert(arguments.end(), c.extra.begin(), c.extra.end());
    const fs::path log = tmp / "application.log";
    const std::size_t before = reports.count();
    Launch application(arguments, log);
    ASSERT_GT(application.pid(), 0);
    const auto report = reports.wait(before, 120s);
    application.signal(SIGTERM);
    EXPECT_EQ(application.waitForExit(60s), 0);
    const std::string printed = readFile(log);
    if (!report) {
      ADD_FAILURE() << "the automatic run never ended\n" << printed;
      continue;
    }
    EXPECT_EQ((*report)["shown"], "builtin") << printed;
    if (!c.status.empty()) {
      EXPECT_EQ((*report)["status"], c.status) << printed;
    }
    EXPECT_EQ(occurrences(printed, c.line), 1u) << c.line << "\n" << printed;
    // No address the start-up let pass is refused by the client afterwards.
    EXPECT_EQ(occurrences(printed, "unsupported URL"), 0u) << printed;
    // The engine's store names no other bundle to show at the next start either.
    const json engine = json::parse(readFile(container / "Library" / "Preferences" / (appId + ".engine.json")),
                                    nullptr, false);
    EXPECT_EQ(engine.is_object() ? engine.value("serverBasePath", "") : "unreadable", "") << engine;
  }
}

// A headless update (--update-now --screenshot) says by its exit status what it did, each case in a
// fresh container against the real update service: applied, nothing newer, left for later, refused
// for its signature or its files' hashes, failed for the service, and applied but rolled back.
TEST(MistakesTest, AHeadlessUpdateTellsByItsExitStatusWhatItDid) {
  LocalService service;
  const std::string latest = (service.root() / "channels" / "production" / "latest.json").string();
  const std::string ready = R"(<!doctype html><p>1.1.0</p><script>
document.addEventListener('deviceready', function () { Halvio.Plugins.HalvioUpdater.notifyAppReady(); });
</script>)";
  writeZip(service.root() / "bundles" / "1.1.0.zip", {zipFile("index.html", ready)});
  writeZip(service.root() / "bundles" / "1.2.0.zip", {zipFile("index.html", "<!doctype html><p>never ready</p>")});
  writeFile(service.root() / "files" / "1.1.0" / "index.html", ready);
  const auto offer = [&](const json& answer, const std::string& key) {
    return [&, answer, key] {
      service.signWith(key);
      writeFile(latest, answer.dump());
    };
  };
  const std::string signer = serviceKey().privatePem();
  const json plainManifest = {{"version", "1.1.0"},
                              {"checksum", hexOf(serviceKey().sign(sha256Of(bytesOf("1.1.0"))))},
                              {"manifest", json::array({{{"file_name", "index.html"}, {"file", "1.1.0/index.html"}}})}};
  const std::string dead = "http://127.0.0.1:" + std::to_string(platform::testing::freeLoopbackPort()) + "/updates";

  struct Case {
    const char* name;
    std::function<void()> offer;
    json updater;  // beside the service's addresses and key
    int status;
  };
  const Case cases[] = {
      {"applied", offer({{"version", "1.1.0"}}, signer), json::object(), 0},
      {"nothing newer", offer({{"version", "1.0"}}, signer), json::object(), 2},
      {"left for later", offer({{"version", "1.1.0"}}, signer), {{"autoUpdate", "onlyDownload"}}, 3},
      {"signed with another key", offer({{"version", "1.1.0"}}, otherKey().privatePem()), json::object(), 4},
      {"file hashes not signed", offer(plainManifest, ""), json::object(), 4},
      {"no service", offer({{"version", "1.1.0"}}, signer), {{"updateUrl", dead}}, 5},
      {"applied, never ready, rolled back", offer({{"version", "1.2.0"}}, signer), {{"appReadyTimeout", 1000}}, 5},
  };
  int row = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir tmp("halvio-headless");
    const std::string appId = "org.halvio.test.headless" + std::to_string(getpid()) + "x" + std::to_string(row++);
    const fs::path resources = tmp / "resources", container = tmp / "container", shot = tmp / "shot.png";
    writeFile(resources / "Info.json", shelltest::infoJson("Headless Test", appId));
    json updater = {{"updateUrl", service.url("/updates")},
                    {"statsUrl", service.url("/stats")},
                    {"channelUrl", service.url("/channel_self")},
                    {"publicKey", serviceKey().publicPem(true)}};
    updater.update(c.updater);
    writeFile(resources / "halvio.config.json", json{{"plugins", {{"HalvioUpdater", updater}}}}.dump());
    writeFile(resources / "public" / "index.html", R"(<!doctype html><p>builtin</p><script>
document.addEventListener('deviceready', function () { Halvio.Plugins.HalvioUpdater.notifyAppReady(); });
</script>)");
    service.reset();
    c.offer();
    const fs::path log = tmp / "application.log";
    Launch application({HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container", container.string(),
                        "--update-now", "--screenshot", shot.string()},
                       log);
    ASSERT_GT(application.pid(), 0);
    const auto status = application.waitForExit(180s);
    const std::string printed = readFile(log);
    EXPECT_EQ(status, std::optional<int>(c.status)) << printed;
    EXPECT_TRUE(fs::exists(shot)) << printed;
  }
}
