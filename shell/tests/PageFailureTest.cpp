// A page that fails, in a fresh container of the real application (the demo binary as a process of
// its own): each file it asks for and the bundle lacks, each uncaught error and unhandled rejection
// is one line on the terminal, said once, a few a page load at most; and the rollback of a bundle
// whose page never reported ready names what the page did wrong last.
#include "LaunchedApplication.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/InstallTestSupport.h"

#include <runtime/PageFailures.h>

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace updater::test;
using json = nlohmann::json;
using shelltest::Launch;
using shelltest::occurrences;

// The first line that holds `part`, whole; empty when none does.
std::string lineWith(const std::string& output, const std::string& part) {
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find(part) != std::string::npos) return line;
  return "";
}

// The lines that tell of the page's failures.
std::vector<std::string> pageLines(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Halvio: The page ", 0) == 0) lines.push_back(line);
  return lines;
}

constexpr const char* kNotShown = "Halvio: The page failed in more ways; the rest are not shown until it loads again";

// A fresh container and resources of the test's own, `public` holding the builtin bundle.
class PageFailureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    appId = "org.halvio.test.pagefailure" + std::to_string(getpid()) + "x" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    writeFile(resources / "Info.json", shelltest::infoJson("Page Failure Test", appId));
  }

  // Starts the application; `printed` waits for the output to hold `text` `times` times.
  void launch(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments{HALVIO_DEMO_BINARY, "--resources", resources.string(), "--container",
                                       container.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    application = std::make_unique<Launch>(arguments, log);
    ASSERT_GT(application->pid(), 0);
  }
  bool printed(const std::string& text, std::size_t times = 1) {
    return eventually([&] { return occurrences(output(), text) >= times; }, 120s);
  }
  // Ends the application as a terminal's Ctrl-C does and gives all it printed.
  std::string stop() {
    application->signal(SIGTERM);
    EXPECT_EQ(application->waitForExit(60s), 0);
    return output();
  }
  std::string output() { return fs::exists(log) ? readFile(log) : ""; }

  platform::testing::TempDir tmp{"halvio-page-failure"};
  const fs::path resources = tmp / "resources", container = tmp / "container", log = tmp / "application.log";
  std::string appId;
  std::unique_ptr<Launch> application;
};

TEST_F(PageFailureTest, AMissingModuleStylesheetAndClipAndAThrownErrorAndARejectionAreEachSaidOnce) {
  writeFile(resources / "halvio.config.json", R"({"plugins": {"HalvioUpdater": {"autoUpdate": false}}})");
  // The page's own query strings (a token in them) stay out of the lines.
  writeFile(resources / "public" / "index.html", R"(<!doctype html><meta charset="utf-8">
<link rel="stylesheet" href="css/theme.css?session=s3cret">
<p>failing</p>
<video src="media/intro.webm" preload="auto"></video>
<script src="js/boot.js?token=s3cret"></script>
<script type="module" src="js/main.js"></script>)");
  writeFile(resources / "public" / "js" / "boot.js", R"(setTimeout(function () {
  throw new TypeError('the settings are not loaded');
}, 0);
Promise.reject(new Error('nobody waits for the sync'));
)");
  writeFile(resources / "public" / "js" / "main.js", "import {format} from './util.js';\nformat();\n");
  const std::vector<std::string> expected = {
      "Halvio: The page asked for app://localhost/js/util.js, which is not in the bundle",
      "Halvio: The page asked for app://localhost/css/theme.css, which is not in the bundle",
      "Halvio: The page asked for app://localhost/media/intro.webm as audio or video, which is not in the bundle",
      "Halvio: The page threw an uncaught error at app://localhost/js/boot.js:2: TypeError: the settings are not "
      "loaded",
      "Halvio: The page left a promise rejection unhandled at app://localhost/js/boot.js:4: nobody waits for the sync",
  };
  launch();
  for (const auto& line : expected) EXPECT_TRUE(printed(line)) << line << "\n" << output();
  const std::string all = stop();
  for (const auto& line : expected) EXPECT_EQ(occurrences(all, line + "\n"), 1u) << line << "\n" << all;
  // Nothing else of the page, and nothing of the media server's own URLs or the page's secrets.
  EXPECT_EQ(pageLines(all).size(), expected.size()) << all;
  for (const auto& line : pageLines(all)) {
    EXPECT_EQ(line.find("127.0.0.1"), std::string::npos) << line;
    EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_EQ(line.find(tmp.path().string()), std::string::npos) << line;
  }
}

TEST_F(PageFailureTest, APageThatFailsOftenSaysAFewEachLoadAndThatTheRestAreNotShown) {
  writeFile(resources / "halvio.config.json", R"({"plugins": {"HalvioUpdater": {"autoUpdate": false}}})");
  // Eight missing images, whose answers all come before the load ends; then one reload, which
  // fails as often again and also throws.
  std::string images;
  for (int i = 0; i < 8; ++i) images += "<img src=\"img/missing-" + std::to_string(i) + ".png\">";
  writeFile(resources / "public" / "index.html", "<!doctype html><meta charset=\"utf-8\"><p>failing</p>" + images + R"(
<script>
window.addEventListener('load', function () {
  if (!sessionStorage.getItem('reloaded')) {
    sessionStorage.setItem('reloaded', 'yes');
    location.reload();
  } else {
    for (var i = 0; i < 10; i++) setTimeout(function (i) { throw new Error('failure ' + i); }, 0, i);
  }
});
</script>)");
  launch();
  EXPECT_TRUE(printed(kNotShown, 2)) << output();
  const std::string all = stop();
  EXPECT_EQ(occurrences(all, kNotShown), 2u) << all;
  // Each load: the bound's lines, then the one that says the rest are not shown.
  EXPECT_EQ(pageLines(all).size(), 2 * (runtime::PageFailures::kLinesPerLoad + 1)) << all;
}

TEST_F(PageFailureTest, TheRollbackOfABundleWhoseModuleIsMissingNamesIt) {
  LocalService service;
  // 1.1.0 left its module's import out: the page never gets to call notifyAppReady.
  writeZip(service.root() / "bundles" / "1.1.0.zip",
           {zipFile("index.html", R"(<!doctype html><meta charset="utf-8"><p>1.1.0</p>
<script type="module" src="js/main.js"></script>)"),
            zipFile("js/main.js", "import {ready} from './util.js';\nready();\n")});
  service.signWith(serviceKey().privatePem());
  writeFile(service.root() / "channels" / "production" / "latest.json", R"({"version": "1.1.0"})");
  writeFile(resources / "halvio.config.json",
            json{{"plugins",
                  {{"HalvioUpdater",
                    {{"updateUrl", service.url("/updates")},
                     {"statsUrl", service.url("/stats")},
                     {"publicKey", serviceKey().publicPem(true)},
                     {"appReadyTimeout", 1000}}}}}}
                .dump());
  writeFile(resources / "public" / "index.html", R"(<!doctype html><meta charset="utf-8"><p>builtin</p><script>
document.addEventListener('deviceready', function () { Halvio.Plugins.HalvioUpdater.notifyAppReady(); });
</script>)");
  const std::string missing = "Halvio: The page asked for app://localhost/js/util.js, which is not in the bundle";
  const std::string failure = "; the page's last failure: it asked for app://localhost/js/util.js, which is not in "
                              "the bundle";
  launch({"--update-now"});
  EXPECT_TRUE(printed(failure)) << output();
  const std::string all = stop();
  EXPECT_EQ(occurrences(all, missing), 1u) << all;
  const std::string line = lineWith(all, "notifyAppReady was not called, roll back current bundle: ");
  EXPECT_NE(line.find("\"version\": \"1.1.0\""), std::string::npos) << all;
  EXPECT_EQ(line.size() - line.rfind(failure), failure.size()) << line;
}

}  // namespace
