// The latest-bundle and download-size queries against the local update service.
#include "updater/testing/ClientTestSupport.h"

using namespace updater;
using namespace updater::test;

class ServiceQueries : public ClientTest {
 protected:
  json lastBody(const std::string& path) { return json::parse(service.lastRequest(path)["body"].get<std::string>()); }
};

TEST_F(ServiceQueries, GetLatestSendsTheDeviceRecordAndMapsTheOffer) {
  core->setDefaultChannel("production");
  core->setCustomId("");
  const AppVersion offer = core->getLatest(service.url("/updates"));
  EXPECT_EQ(offer.version, "1.0.1");
  EXPECT_EQ(offer.url, service.url("/bundles/1.0.1.zip"));
  EXPECT_EQ(offer.checksum.size(), 64u);
  EXPECT_EQ(offer.comment, "fixes");
  EXPECT_FALSE(offer.kind);
  EXPECT_EQ(offer.statusCode, 200);
  const json sent = lastBody("/updates");
  EXPECT_EQ(sent["defaultChannel"], "production");
  EXPECT_EQ(sent["custom_id"], "");
  EXPECT_EQ(sent["version_name"], "1.0.0");
  for (const char* absent : {"old_version_name", "action", "channel", "installSource"})
    EXPECT_FALSE(sent.contains(absent)) << absent;
  const json headers = service.lastRequest("/updates")["headers"];
  EXPECT_EQ(headers["User-Agent"], core->userAgent());
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["Content-Type"], "application/json");

  // A channel argument replaces the default channel and is not sent as "channel".
  const AppVersion beta = core->getLatest(service.url("/updates"), "beta");
  EXPECT_EQ(beta.version, "2.0.0");
  EXPECT_EQ(lastBody("/updates")["defaultChannel"], "beta");
  EXPECT_FALSE(lastBody("/updates").contains("channel"));
}

TEST_F(ServiceQueries, EveryFailureOfGetLatestIsKindFailedWithItsCode) {
  const struct {
    json sw;
    std::string message, error, kind;
    int status;
  } cases[] = {
      {{{"mode", "status"}, {"status", 404}, {"body", json::object()}}, "Server error: 404", "response_error", "failed", 404},
      {{{"mode", "status"}, {"status", 500}, {"body", {{"error", "e"}, {"message", "m"}}}}, "m", "e", "failed", 500},
      {{{"mode", "status"}, {"status", 500}, {"body", {{"error", "e"}, {"kind", "blocked"}}}}, "Server error: 500", "e",
       "blocked", 500},
      {{{"mode", "status"}, {"status", 502}, {"body", {{"message", ""}}}}, "", "response_error", "failed", 502},
      {{{"mode", "status"}, {"status", 503}, {"body", "<html>down</html>"}}, "Error getting Latest", "decode_error",
       "failed", 503},
      {{{"mode", "status"}, {"status", 200}, {"body", {{"major", "yes"}}}}, "Error getting Latest", "decode_error",
       "failed", 200},
      {{{"mode", "status"}, {"status", 200}, {"body", "not json"}}, "Error getting Latest", "decode_error", "failed", 200},
      {{{"mode", "empty"}}, "Error getting Latest", "response_error", "failed", 200},
      {{{"mode", "noContent"}}, "Error getting Latest", "decode_error", "failed", 204},
      {{{"mode", "truncate"}}, "Error getting Latest", "response_error", "failed", 200},
      {{{"mode", "429"}, {"body", ""}, {"retryAfter", 60}}, "Error getting Latest", "response_error", "failed", 429},
  };
  for (const auto& c : cases) {
    json sw = c.sw;
    sw["path"] = "/updates";
    service.setSwitch(sw);
    const AppVersion r = core->getLatest(service.url("/updates"));
    EXPECT_EQ(r.message, c.message) << sw;
    EXPECT_EQ(r.error, c.error) << sw;
    EXPECT_EQ(r.kind, c.kind) << sw;
    EXPECT_EQ(r.statusCode, c.status) << sw;
  }
  // The 429 with an empty body was a transfer error: no window.
  EXPECT_FALSE(ServiceClient::isRemotelyBlocked());

  const AppVersion refused = core->getLatest("http://127.0.0.1:1/updates");
  EXPECT_EQ(refused.error, "response_error");
  EXPECT_EQ(refused.statusCode, 0);
  EXPECT_TRUE(logged("Error getting latest version"));
  EXPECT_EQ(core->getLatest("ftp://127.0.0.1/updates").error, "response_error");
}

// Each way the service fails is one line naming its address (without the user, password or query
// the address may carry) and what happened, with the start of an error answer's body.
TEST_F(ServiceQueries, AFailedAskNamesTheServiceAndWhatHappened) {
  const std::string at = service.url("/updates");
  const std::string withSecrets = "http://someone:secret@" + at.substr(std::string("http://").size()) + "?token=abc";
  const struct {
    const char* name;
    json sw;
    std::string url;
    std::string line;
  } cases[] = {
      {"an HTTP error", {{"mode", "status"}, {"status", 503}, {"body", "down for\nmaintenance"}}, withSecrets,
       "The update service at " + at + " answered HTTP 503: down for\\nmaintenance"},
      {"an empty error", {{"mode", "status"}, {"status", 404}, {"body", ""}}, at,
       "The update service at " + at + " answered HTTP 404: an empty body"},
      {"a long error", {{"mode", "status"}, {"status", 500}, {"body", std::string(300, 'x')}}, at,
       "The update service at " + at + " answered HTTP 500: " + std::string(200, 'x') + "..."},
      {"nothing listens", nullptr, "http://127.0.0.1:1/updates",
       "The update service at http://127.0.0.1:1/updates could not be asked: Could not connect to the server."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    json sw = c.sw;
    if (!sw.is_null()) {
      sw["path"] = "/updates";
      service.setSwitch(sw);
    }
    core->getLatest(c.url);
    std::size_t lines = 0;
    std::string all;
    for (const auto& line : capture.messages()) {
      all += line + "\n";
      if (line.find("The update service at") != std::string::npos) {
        ++lines;
        EXPECT_NE(line.find(c.line), std::string::npos) << line;
        EXPECT_EQ(line.find("secret"), std::string::npos) << line;
        EXPECT_EQ(line.find("token"), std::string::npos) << line;
      }
    }
    EXPECT_EQ(lines, 1u) << all;
  }
  // A request its own time-out ends, and one the wait around it gives up on.
  service.setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  core->setTimeout(1);
  capture.clear();
  core->getLatest(at);
  EXPECT_TRUE(logged("The update service at " + at + " did not answer within 1 s (\"responseTimeout\")"));
  core->setTimeout(20);
  core->settings().setBlockingWaitOverride(0.3);
  capture.clear();
  core->getLatest(at);
  EXPECT_TRUE(logged("The update service at " + at + " did not answer within 20 s (\"responseTimeout\")"));
}

TEST_F(ServiceQueries, AnAnswerWithoutVersionKeepsEmptyTexts) {
  service.setSwitch({{"path", "/updates"}, {"mode", "status"}, {"status", 200}, {"body", {{"message", "hi"}}}});
  const AppVersion r = core->getLatest(service.url("/updates"));
  EXPECT_EQ(r.version, "");
  EXPECT_FALSE(r.kind);
  EXPECT_EQ(r.message, "hi");
}

TEST_F(ServiceQueries, AStalledServiceGivesTheTimeOutError) {
  service.setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  core->settings().setBlockingWaitOverride(0.3);
  const AppVersion r = core->getLatest(service.url("/updates"));
  EXPECT_EQ(r.error, "timeout_error");
  EXPECT_EQ(r.message, "Error getting Latest");
  EXPECT_EQ(r.kind, "failed");
  EXPECT_EQ(r.statusCode, 0);
}

TEST_F(ServiceQueries, GetLatestRefusesABodyItCannotBuild) {
  core->setCustomId("\xFF\xFE");  // not UTF-8: no JSON text can carry it
  const AppVersion r = core->getLatest(service.url("/updates"));
  EXPECT_EQ(r.error, "request_error");
  EXPECT_EQ(service.requestCount("/updates"), 0);
}

TEST(ManifestSizeUrl, IsThePathPlusManifestSizeWithoutTheQuery) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://api.example.com/updates", "https://api.example.com/updates/manifest_size"},
      {"https://api.example.com/api/updates/?x=1&y=2", "https://api.example.com/api/updates/manifest_size"},
      {"https://api.example.com", "https://api.example.com/manifest_size"},
      {"https://api.example.com/", "https://api.example.com/manifest_size"},
      {"http://u:p@127.0.0.1:8080//a//#frag", "http://u:p@127.0.0.1:8080/a/manifest_size#frag"},
      {"not a url", "not a url/manifest_size"},
      {"nope?q=1", "nope/manifest_size?q=1"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(ServiceClient::manifestSizeUrl(url), expected) << url;
}

TEST_F(ServiceQueries, DownloadSizeAsksTheServiceOrAnswersTheFailureForEveryEntry) {
  const std::vector<ManifestEntry> entries = {
      {"index.html", "h1", service.url("/files/index.html")},
      {"app.js", std::nullopt, "https://elsewhere.example/app.js"},
      {"style.css", "h3", std::nullopt},
  };
  const auto size = core->getBundleDownloadSize(service.url("/updates"), "1.0.1", entries);
  EXPECT_EQ(size["totalSize"], 18);
  EXPECT_EQ(size["knownFiles"], 1);
  EXPECT_EQ(size["unknownFiles"], 2);
  const json sent = lastBody("/updates/manifest_size");
  EXPECT_EQ(sent["version"], "1.0.1");
  EXPECT_TRUE(sent["manifest"][1]["file_hash"].is_null());
  EXPECT_EQ(sent["device_id"], "device-1");

  const auto empty = core->getBundleDownloadSize(service.url("/updates"), std::nullopt, {});
  EXPECT_EQ(empty.dump(), R"({"totalSize":0,"knownFiles":0,"unknownFiles":0,"files":[]})");
  EXPECT_EQ(service.requestCount("/updates/manifest_size"), 1);

  const struct {
    json sw;
    const char* code;
  } failures[] = {
      {{{"mode", "status"}, {"status", 500}, {"body", json::object()}}, "response_error"},
      {{{"mode", "status"}, {"status", 200}, {"body", json::array()}}, "parse_error"},
      {{{"mode", "status"}, {"status", 404}, {"body", "nope"}}, "parse_error"},
      {{{"mode", "429"}}, "response_error"},
      {{{"mode", "noContent"}}, "parse_error"},
      {{{"mode", "empty"}}, "response_error"},
      {{{"mode", "truncate"}}, "response_error"},
  };
  for (const auto& f : failures) {
    json sw = f.sw;
    sw["path"] = "/updates/manifest_size";
    service.setSwitch(sw);
    const auto failed = core->getBundleDownloadSize(service.url("/updates"), "1.0.1", entries);
    EXPECT_EQ(failed["totalSize"], 0) << sw;
    EXPECT_EQ(failed["knownFiles"], 0);
    EXPECT_EQ(failed["unknownFiles"], 3);
    ASSERT_EQ(failed["files"].size(), 3u);
    EXPECT_EQ(failed["files"][2]["error"], f.code) << sw;
    EXPECT_TRUE(failed["files"][2]["download_url"].is_null());
  }
  EXPECT_FALSE(ServiceClient::isRemotelyBlocked());  // this query gives a 429 no special meaning

  service.setSwitch({{"path", "/updates/manifest_size"}, {"mode", "stall"}});
  core->settings().setBlockingWaitOverride(0.3);
  const auto timedOut = core->getBundleDownloadSize(service.url("/updates"), "1.0.1", entries);
  EXPECT_EQ(timedOut["unknownFiles"], 3);
  for (const auto& file : timedOut["files"]) EXPECT_EQ(file["error"], "timeout_error");
}

TEST_F(ServiceQueries, MissingFilesAreThoseNotInTheContentCache) {
  const std::string hashA(64, 'a');
  const std::string hashB(64, 'b');
  const std::string emptyHash = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  writeFile(core->cacheFolder() / (hashA + "_app.js"), "cached");
  writeFile(core->cacheFolder() / (hashB + "_style.css.br"), "cached, suffix kept");
  writeFile(core->cacheFolder() / (emptyHash + "_empty.txt"), "");
  writeFile(core->cacheFolder() / (std::string(64, 'c') + "_zero.txt"), "");
  writeFile(core->cacheFolder() / "abcd1234_short.txt", "8-digit hashes are never trusted");
  const std::vector<ManifestEntry> entries = {
      {"js/app.js", hashA, "u1"},          // reusable
      {"css/style.css.br", hashB, "u2"},   // reusable through the ".br" name
      {"empty.txt", emptyHash, "u3"},      // reusable: the empty file's own hash
      {"zero.txt", std::string(64, 'c'), "u4"},  // a zero-size entry under another hash
      {"short.txt", "abcd1234", "u5"},
      {"new.js", std::string(64, 'd'), "u6"},
      {std::nullopt, hashA, "u7"},
      {"app.js", std::nullopt, "u8"},
  };
  const auto missing = core->findMissingManifestEntries(entries, "");
  ASSERT_EQ(missing.size(), 5u);
  EXPECT_EQ(missing[0].download_url, "u4");
  EXPECT_EQ(missing[4].download_url, "u8");
  const auto summary = core->missingFilesSummary(entries, "");
  EXPECT_EQ(summary["total"], 8);
  EXPECT_EQ(summary["missingCount"], 5);
  EXPECT_EQ(summary["reusableCount"], 3);
  EXPECT_EQ(summary["missing"][0].dump(), R"({"file_name":"zero.txt","file_hash":"cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc","download_url":"u4"})");
}
