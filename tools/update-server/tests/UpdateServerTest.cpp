#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "updateserver/UpdateServer.h"

namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SHA-256 of "abc", "hello" and "hello world", the contents of the fixture's files.
const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
const std::string kHelloWorldHash = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What a raw HTTP exchange gave: the head as sent and every body byte until the server closed.
struct RawAnswer {
  std::string head;
  std::string body;
  int status() const { return std::stoi(head.substr(9, 3)); }
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == head.npos) return {};
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Sends `request` byte for byte (no client library normalises the path) and reads to the end.
RawAnswer rawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    ADD_FAILURE() << "cannot connect";
    return {};
  }
  send(fd, request.data(), request.size(), 0);
  std::string all;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  auto split = all.find("\r\n\r\n");
  if (split == all.npos) return {all, {}};
  return {all.substr(0, split + 2), all.substr(split + 4)};
}

RawAnswer rawGet(int port, const std::string& path) {
  return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

RawAnswer rawPost(int port, const std::string& path, const std::string& body) {
  return rawExchange(port, "POST " + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() / ("update-server-test-" + std::to_string(std::random_device{}()));
    writeFile(root / "channels.json",
              json::array({
                              {{"id", 1}, {"name", "production"}, {"public", true}, {"allow_self_set", true}},
                              {{"id", 2}, {"name", "beta"}, {"public", false}, {"allow_self_set", true}},
                              {{"id", 3}, {"name", "locked"}, {"public", false}, {"allow_self_set", false}},
                          })
                  .dump());
    writeFile(root / "channels/production/latest.json", R"({"version": "1.0.1", "comment": "stable"})");
    writeFile(root / "bundles/1.0.1.zip", "abc");
    writeFile(root / "channels/beta/latest.json", R"({
      "version": "2.0.0-beta", "session_key": "key", "major": true,
      "manifest": [
        {"file_name": "index.html", "file": "beta/index.html"},
        {"file_name": "app.js.br", "file": "beta/app.js.br", "file_hash": ")" +
                                                      kHelloWorldHash + R"("}
      ]})");
    writeFile(root / "files/beta/index.html", "hello");
    writeFile(root / "files/beta/app.js.br", "compressed");
    big.resize(3 * 1024 * 1024 + 17);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
    writeFile(root / "files/big.bin", big);
    port = server.start(root);
  }

  void TearDown() override {
    server.stop();
    fs::remove_all(root);
  }

  httplib::Client client(int readTimeoutMs = 5000) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::milliseconds(readTimeoutMs));
    return c;
  }

  json post(const std::string& path, const json& body, int expectedStatus = 200, const std::string& method = "POST") {
    auto c = client();
    auto res = method == "PUT" ? c.Put(path.c_str(), body.dump(), "application/json")
                               : c.Post(path.c_str(), body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    EXPECT_EQ(res->status, expectedStatus) << path << " " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  json get(const std::string& path) {
    auto res = client().Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    return json::parse(res->body, nullptr, false);
  }

  void setSwitch(const json& sw) { post("/_test/switch", sw); }

  json device(const std::string& versionName, const std::string& defaultChannel = "") {
    return {{"platform", "ios"},           {"device_id", "device-1"},          {"app_id", "com.example.app"},
            {"version_name", versionName}, {"defaultChannel", defaultChannel}, {"is_prod", true}};
  }

  fs::path root;
  std::string big;
  updateserver::UpdateServer server;
  int port = 0;
};

TEST_F(UpdateServerTest, OffersTheChannelBundleWithItsChecksumAndUrl) {
  json offer = post("/updates", device("1.0.0"));
  EXPECT_EQ(offer["version"], "1.0.1");
  EXPECT_EQ(offer["checksum"], kAbcHash);
  EXPECT_EQ(offer["url"], server.baseUrl() + "/bundles/1.0.1.zip");
  EXPECT_EQ(offer["comment"], "stable");
  EXPECT_FALSE(offer.contains("bundle"));

  auto bundle = client().Get("/bundles/1.0.1.zip");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(bundle->body, "abc");
}

TEST_F(UpdateServerTest, AnswersUpToDateWhenTheDeviceRunsTheOfferedVersion) {
  json answer = post("/updates", device("1.0.1"));
  EXPECT_EQ(
      answer,
      json({{"kind", "up_to_date"}, {"error", "no_new_version_available"}, {"message", "No new version available"}}));
}

TEST_F(UpdateServerTest, OffersAManifestWithComputedHashesAndDownloadUrls) {
  json offer = post("/updates", device("1.0.1", "beta"));
  EXPECT_EQ(offer["version"], "2.0.0-beta");
  EXPECT_EQ(offer["session_key"], "key");
  EXPECT_EQ(offer["major"], true);
  EXPECT_EQ(offer["checksum"], "");  // no archive for this version
  ASSERT_EQ(offer["manifest"].size(), 2u);
  EXPECT_EQ(offer["manifest"][0], json({{"file_name", "index.html"},
                                        {"file_hash", kHelloHash},
                                        {"download_url", server.baseUrl() + "/files/beta/index.html"}}));
  EXPECT_EQ(offer["manifest"][1]["file_hash"], kHelloWorldHash);  // given, not computed
  EXPECT_EQ(offer["manifest"][1]["download_url"], server.baseUrl() + "/files/beta/app.js.br");

  auto file = client().Get("/files/beta/index.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "hello");
}

TEST_F(UpdateServerTest, PicksTheChannelFromTheRequestThenTheDevicesChoiceThenThePublicOne) {
  EXPECT_EQ(post("/updates", device("0"))["version"], "1.0.1");
  EXPECT_EQ(post("/updates", device("0", "beta"))["version"], "2.0.0-beta");
  json explicitChannel = device("0");
  explicitChannel["channel"] = "beta";
  EXPECT_EQ(post("/updates", explicitChannel)["version"], "2.0.0-beta");

  json join = device("0");
  join["channel"] = "beta";
  post("/channel_self", join);
  EXPECT_EQ(post("/updates", device("0"))["version"], "2.0.0-beta");
  EXPECT_EQ(post("/updates", device("0", "production"))["version"], "1.0.1");
}

TEST_F(UpdateServerTest, RefusesUnknownAndUnsafeChannels) {
  EXPECT_EQ(post("/updates", device("0", "nope"), 404)["error"], "no_channel");
  EXPECT_EQ(post("/updates", device("0", "../channels"), 400)["error"], "invalid_channel");
  EXPECT_EQ(post("/updates", device("0", "/etc"), 400)["error"], "invalid_channel");
  auto notJson = client().Post("/updates", "{", "application/json");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);
}

TEST_F(UpdateServerTest, SizesManifestFilesItKnowsByUrlOrHash) {
  writeFile(root / "files" / kAbcHash, "abc");
  json body = device("0");
  body["version"] = "2.0.0-beta";
  body["manifest"] = json::array({
      {{"file_name", "index.html"},
       {"file_hash", kHelloHash},
       {"download_url", server.baseUrl() + "/files/beta/index.html?x=1"}},
      {{"file_name", "a.js"}, {"file_hash", kAbcHash}, {"download_url", nullptr}},
      {{"file_name", "gone.js"}, {"file_hash", "0000"}, {"download_url", server.baseUrl() + "/files/missing.js"}},
      {{"file_name", "escape"},
       {"file_hash", nullptr},
       {"download_url", server.baseUrl() + "/files/..%2fchannels.json"}},
  });
  for (const char* path : {"/updates/manifest_size", "/manifest_size"}) {
    json sizes = post(path, body);
    EXPECT_EQ(sizes["totalSize"], 8);
    EXPECT_EQ(sizes["knownFiles"], 2);
    EXPECT_EQ(sizes["unknownFiles"], 2);
    ASSERT_EQ(sizes["files"].size(), 4u);
    EXPECT_EQ(sizes["files"][0],
              json({{"file_name", "index.html"}, {"file_hash", kHelloHash}, {"size", 5}, {"known", true}}));
    EXPECT_EQ(sizes["files"][3]["known"], false);
  }
  EXPECT_EQ(post("/manifest_size", device("0"), 400)["error"], "invalid_manifest");
}

TEST_F(UpdateServerTest, AnswersByteRangesOfFiles) {
  const size_t size = big.size();
  struct Case {
    std::string range;
    int status;
    size_t start, length;
  } cases[] = {
      {"", 200, 0, size},
      {"bytes=1000-", 206, 1000, size - 1000},
      {"bytes=0-9", 206, 0, 10},
      {"bytes=10-" + std::to_string(size + 50), 206, 10, size - 10},
      {"bytes=-5", 206, size - 5, 5},
      {"bytes=" + std::to_string(size - 1) + "-", 206, size - 1, 1},
  };
  for (const auto& c : cases) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    auto res = client().Get("/files/big.bin", headers);
    ASSERT_TRUE(res) << c.range;
    EXPECT_EQ(res->status, c.status) << c.range;
    EXPECT_TRUE(res->body == big.substr(c.start, c.length)) << c.range << " got " << res->body.size() << " bytes";
    if (c.status == 206) {
      EXPECT_EQ(res->get_header_value("Content-Range"), "bytes " + std::to_string(c.start) + "-" +
                                                            std::to_string(c.start + c.length - 1) + "/" +
                                                            std::to_string(size));
    }
  }
}

TEST_F(UpdateServerTest, RefusesRangesPastTheEndWith416) {
  for (std::string range : {"bytes=" + std::to_string(big.size()) + "-",
                            "bytes=" + std::to_string(big.size() + 9) + "-" + std::to_string(big.size() + 20)}) {
    auto res = client().Get("/files/big.bin", {{"Range", range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 416) << range;
    EXPECT_EQ(res->get_header_value("Content-Range"), "bytes */" + std::to_string(big.size()));
    EXPECT_TRUE(res->body.empty());
  }
  // A fully downloaded partial resumes at its own size: 416, and the client keeps what it has.
  auto resumed = client().Get("/files/beta/index.html", {{"Range", "bytes=5-"}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 416);
}

TEST_F(UpdateServerTest, NeverServesAPathOutsideItsFolders) {
  fs::create_directory_symlink(root / "channels", root / "files" / "link");
  writeFile(root / "secret.txt", "secret");
  for (const char* path :
       {"/files/../secret.txt", "/files/%2e%2e/secret.txt", "/files/beta/..%2f..%2fsecret.txt", "/files//etc/passwd",
        "/files/%2Fetc%2Fpasswd", "/bundles/..%2Fsecret.txt", "/files/beta%5c..%5c..%5csecret.txt",
        "/files/./beta/index.html", "/files/", "/files/link/production/latest.json", "/files/%00", "/secret.txt"}) {
    RawAnswer answer = rawGet(port, path);
    EXPECT_EQ(answer.status(), 404) << path;
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(answer.body.find("1.0.1"), std::string::npos) << path;
  }
  EXPECT_EQ(rawGet(port, "/files/beta/index.html").body, "hello");
  EXPECT_EQ(rawGet(port, "/files/beta/index%2Ehtml").body, "hello");  // encoded, but inside
}

TEST_F(UpdateServerTest, RecordsStatisticsAndReadsThemBack) {
  json first =
      json::array({{{"action", "set"}, {"timestamp", 1}}, {{"action", "download_zip_start"}, {"timestamp", 2}}});
  json second = json::array({{{"action", "download_zip_complete"}, {"timestamp", 3}}});
  json report = {{"action", "rate_limit_reached"}, {"old_version_name", ""}};
  EXPECT_EQ(post("/stats", first)["status"], "ok");
  post("/stats", second);
  post("/stats", report);
  post("/stats", "not a batch", 400);

  json stats = get("/_test/stats");
  EXPECT_EQ(stats["batches"], json::array({first, second, report}));
  ASSERT_EQ(stats["events"].size(), 4u);
  EXPECT_EQ(stats["events"][2]["action"], "download_zip_complete");
  EXPECT_EQ(stats["events"][3]["action"], "rate_limit_reached");

  post("/_test/reset", json::object());
  EXPECT_EQ(get("/_test/stats")["batches"], json::array());
}

TEST_F(UpdateServerTest, SetsGetsAndListsChannels) {
  json list = get("/channel_self");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], json({{"id", 2}, {"name", "beta"}, {"public", false}, {"allow_self_set", true}}));

  EXPECT_EQ(post("/channel_self", device("0"), 200, "PUT"),
            json({{"channel", "production"}, {"status", "default"}, {"allowSet", true}}));

  struct Case {
    std::string channel;
    int status;
    json answer;
  } cases[] = {
      {"beta", 200, {{"status", "ok"}}},
      {"locked",
       403,
       {{"error", "channel_self_set_not_allowed"}, {"message", "This channel does not allow devices to join it"}}},
      {"nope", 400, {{"error", "channel_not_found"}, {"message", "Channel not found"}}},
      {"", 400, {{"error", "missing_channel"}, {"message", "No channel given"}}},
  };
  for (const auto& c : cases) {
    json body = device("0");
    body["channel"] = c.channel;
    EXPECT_EQ(post("/channel_self", body, c.status), c.answer) << c.channel;
  }
  // The refused requests left the device in beta.
  EXPECT_EQ(post("/channel_self", device("0"), 200, "PUT"),
            json({{"channel", "beta"}, {"status", "override"}, {"allowSet", true}}));

  json backToPublic = device("0");
  backToPublic["channel"] = "production";
  EXPECT_EQ(post("/channel_self", backToPublic), json({{"status", "ok"}, {"unset", true}}));
  EXPECT_EQ(post("/channel_self", device("0"), 200, "PUT")["status"], "default");
}

TEST_F(UpdateServerTest, AnswersChannelNotFoundWithoutAPublicChannel) {
  writeFile(root / "channels.json", R"([{"id": 2, "name": "beta", "allow_self_set": true}])");
  EXPECT_EQ(post("/channel_self", device("0"), 400, "PUT")["error"], "channel_not_found");
}

TEST_F(UpdateServerTest, DerivesChannelsFromFoldersWithoutChannelsJson) {
  fs::remove(root / "channels.json");
  EXPECT_EQ(get("/channel_self"), json::array({
                                      {{"id", 1}, {"name", "beta"}, {"public", false}, {"allow_self_set", true}},
                                      {{"id", 2}, {"name", "production"}, {"public", true}, {"allow_self_set", true}},
                                  }));
}

TEST_F(UpdateServerTest, RecordsTheHeadersOfTheLastRequestPerPath) {
  auto res =
      client().Get("/channel_self?app_id=com.example.app&is_prod=true",
                   {{"User-Agent", "HalvioUpdater/7.0.0 (com.example.app) ios/17.0"}, {"Accept", "application/json"}});
  ASSERT_TRUE(res);
  client().Get("/channel_self?app_id=second");
  post("/stats", json::array());

  json seen = get("/_test/requests?path=/channel_self");
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["count"], 2);
  EXPECT_EQ(seen["query"], json({{"app_id", "second"}}));
  EXPECT_NE(seen["headers"]["User-Agent"], "HalvioUpdater/7.0.0 (com.example.app) ios/17.0");  // the last one wins

  client().Get("/channel_self", {{"User-Agent", "HalvioUpdater/7.0.0 (com.example.app) ios/17.0"}});
  seen = get("/_test/requests?path=/channel_self");
  EXPECT_EQ(seen["headers"]["User-Agent"], "HalvioUpdater/7.0.0 (com.example.app) ios/17.0");
  EXPECT_FALSE(seen["headers"].contains("REMOTE_ADDR"));

  json all = get("/_test/requests");
  EXPECT_EQ(all["/stats"]["body"], "[]");
  EXPECT_EQ(all["/stats"]["headers"]["Content-Type"], "application/json");
  EXPECT_FALSE(all.contains("/_test/requests"));
}

TEST_F(UpdateServerTest, RateLimitSwitchAnswers429WithItsTiming) {
  struct Case {
    json options;
    std::string retryAfterHeader;
    json body;
  } cases[] = {
      {{{"retryAfter", 5}}, "5", {{"error", "too_many_requests"}, {"message", "Too many requests"}}},
      {{{"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"retryAfterSeconds", 30}},
       "Wed, 21 Oct 2015 07:28:00 GMT",
       {{"error", "too_many_requests"}, {"message", "Too many requests"}, {"moreInfo", {{"retryAfterSeconds", 30}}}}},
      {{{"rateLimitResetAt", 1700000000000}, {"error", "device_blocked"}, {"message", "Blocked"}},
       "",
       {{"error", "device_blocked"}, {"message", "Blocked"}, {"moreInfo", {{"rateLimitResetAt", 1700000000000}}}}},
      {{{"retryAfter", 1.5}, {"body", ""}}, "1.5", ""},
  };
  for (const auto& c : cases) {
    json sw = c.options;
    sw["path"] = "/updates";
    sw["mode"] = "429";
    setSwitch(sw);
    auto res = client().Post("/updates", device("0").dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value("Retry-After"), c.retryAfterHeader);
    if (c.body.is_string()) {
      EXPECT_EQ(res->body, c.body.get<std::string>());
    } else {
      EXPECT_EQ(json::parse(res->body), c.body);
    }
  }
}

TEST_F(UpdateServerTest, StatusSwitchAnswersTheGivenStatusAndBody) {
  setSwitch({{"path", "/stats"}, {"mode", "status"}, {"status", 503}});
  EXPECT_EQ(post("/stats", json::array(), 503)["error"], "server_error");
  setSwitch({{"path", "/stats"},
             {"mode", "status"},
             {"status", 500},
             {"body", "<html>oops</html>"},
             {"contentType", "text/html"}});
  auto res = client().Post("/stats", "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "<html>oops</html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  EXPECT_EQ(get("/_test/stats")["batches"], json::array());  // refused batches are not recorded
}

TEST_F(UpdateServerTest, EmptyAndNoContentSwitches) {
  setSwitch({{"path", "/updates"}, {"mode", "empty"}});
  RawAnswer empty = rawPost(port, "/updates", device("0").dump());
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_TRUE(empty.body.empty());

  setSwitch({{"path", "/stats"}, {"mode", "noContent"}});
  auto res = client().Post("/stats", "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
}

TEST_F(UpdateServerTest, TruncateSwitchDeclaresTheWholeLengthAndSendsLess) {
  setSwitch({{"path", "/files/"}, {"mode", "truncate"}});
  RawAnswer file = rawGet(port, "/files/big.bin");
  EXPECT_EQ(file.status(), 200);
  EXPECT_EQ(file.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(file.body.size(), big.size() / 2);
  EXPECT_TRUE(file.body == big.substr(0, big.size() / 2));

  setSwitch({{"path", "/updates"}, {"mode", "truncate"}, {"bytes", 10}});
  RawAnswer offer = rawPost(port, "/updates", device("0").dump());
  EXPECT_EQ(offer.status(), 200);
  EXPECT_GT(std::stoul(offer.header("Content-Length")), 10u);
  EXPECT_EQ(offer.body, R"({"checksu)" + std::string("m"));

  auto viaClient = client().Post("/updates", device("0").dump(), "application/json");
  EXPECT_FALSE(viaClient);  // a client sees a broken transfer, not a short success
}

TEST_F(UpdateServerTest, TruncateSwitchCutsARangedAnswerToo) {
  setSwitch({{"path", "/files/big.bin"}, {"mode", "truncate"}, {"bytes", 100}});
  RawAnswer answer =
      rawExchange(port, "GET /files/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.status(), 206);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(big.size() - 1000));
  EXPECT_TRUE(answer.body == big.substr(1000, 100));
}

TEST_F(UpdateServerTest, WrongChecksumSwitchOffersChecksumsThatDoNotMatch) {
  setSwitch({{"path", "/updates"}, {"mode", "wrongChecksum"}});
  json offer = post("/updates", device("0"));
  EXPECT_EQ(offer["version"], "1.0.1");
  EXPECT_EQ(offer["checksum"].get<std::string>().size(), 64u);
  EXPECT_NE(offer["checksum"], kAbcHash);
  json manifest = post("/updates", device("0", "beta"))["manifest"];
  EXPECT_NE(manifest[0]["file_hash"], kHelloHash);
  EXPECT_NE(manifest[1]["file_hash"], kHelloWorldHash);
}

TEST_F(UpdateServerTest, SlowSwitchDelaysTheNormalAnswer) {
  setSwitch({{"path", "/updates"}, {"mode", "slow"}, {"delayMs", 300}});
  auto started = Clock::now();
  json offer = post("/updates", device("0"));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(offer["version"], "1.0.1");
}

TEST_F(UpdateServerTest, StallSwitchHoldsTheAnswerUntilReset) {
  setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  EXPECT_FALSE(client(300).Post("/updates", device("0").dump(), "application/json"));

  auto pending = std::async(std::launch::async,
                            [&] { return client(5000).Post("/updates", device("0").dump(), "application/json"); });
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  post("/_test/reset", json::object());
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["version"], "1.0.1");  // released as if never switched
}

TEST_F(UpdateServerTest, StopReturnsPromptlyWhileRequestsStall) {
  setSwitch({{"path", "/files/"}, {"mode", "stall"}});
  std::vector<std::future<httplib::Result>> pending;
  for (int i = 0; i < 4; ++i) {
    pending.push_back(std::async(std::launch::async, [&] { return client(10000).Get("/files/big.bin"); }));
  }
  // An idle keep-alive connection must not hold the stop up either.
  httplib::Client idle("127.0.0.1", port);
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Post("/stats", "[]", "application/json"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto started = Clock::now();
  server.stop();
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(500));
  for (auto& p : pending) {
    auto res = p.get();
    EXPECT_TRUE(!res || res->status == 503);
  }
}

TEST_F(UpdateServerTest, SwitchesMatchByPathPrefixMethodAndCount) {
  setSwitch({{"path", "/channel_self"}, {"method", "POST"}, {"mode", "status"}, {"status", 500}, {"times", 2}});
  json join = device("0");
  join["channel"] = "beta";
  post("/channel_self", join, 500);
  EXPECT_EQ(get("/channel_self").size(), 3u);  // GET is not switched, nor counted
  post("/channel_self", join, 500);
  post("/channel_self", join, 200);  // spent after two

  setSwitch({{"path", "/files/"}, {"mode", "noContent"}});
  EXPECT_EQ(client().Get("/files/beta/index.html")->status, 204);
  EXPECT_EQ(client().Get("/bundles/1.0.1.zip")->status, 200);
  setSwitch({{"path", "/files/"}, {"mode", "off"}});
  EXPECT_EQ(client().Get("/files/beta/index.html")->status, 200);

  for (json bad : {json{{"mode", "429"}}, json{{"path", "/x"}, {"mode", "explode"}},
                   json{{"path", "/x"}, {"mode", "status"}, {"status", "500"}},
                   json{{"path", "/x"}, {"mode", "slow"}, {"delayMs", -1}}}) {
    EXPECT_EQ(post("/_test/switch", bad, 400)["error"], "invalid_switch") << bad.dump();
  }
}

TEST(UpdateServerLifecycle, StartsOnAFreePortRestartsAndRefusesABusyOne) {
  fs::path root = fs::temp_directory_path() / ("update-server-life-" + std::to_string(std::random_device{}()));
  fs::create_directories(root);
  updateserver::UpdateServer first;
  int port = first.start(root);
  EXPECT_GT(port, 0);
  EXPECT_EQ(first.baseUrl(), "http://127.0.0.1:" + std::to_string(port));
  EXPECT_THROW(first.start(root), std::runtime_error);

  updateserver::UpdateServer second;
  EXPECT_THROW(second.start(root, port), std::runtime_error);

  first.stop();
  EXPECT_EQ(first.port(), 0);
  int again = first.start(root);
  auto res = httplib::Client("127.0.0.1", again).Get("/channel_self");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "[]");
  first.stop();
  fs::remove_all(root);
}

TEST(UpdateServerProgram, PrintsItsPortAndServesUntilTerminated) {
  fs::path root = fs::temp_directory_path() / ("update-server-prog-" + std::to_string(std::random_device{}()));
  writeFile(root / "channels/production/latest.json", R"({"version": "3.0.0"})");
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::string rootArg = root.string();
  char* argv[] = {const_cast<char*>(UPDATE_SERVER_BINARY),
                  const_cast<char*>("--root"),
                  rootArg.data(),
                  const_cast<char*>("--port"),
                  const_cast<char*>("0"),
                  nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, UPDATE_SERVER_BINARY, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  const std::string prefix = "listening on 127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << line;
  int port = std::stoi(line.substr(prefix.size()));

  auto res = httplib::Client("127.0.0.1", port).Post("/updates", R"({"version_name": "builtin"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["url"], "http://127.0.0.1:" + std::to_string(port) + "/bundles/3.0.0.zip");

  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fs::remove_all(root);
}

}  // namespace
