// The preview registry and payloads: cleaning, address checks, reading a damaged registry, listing
// with pruning, recording and moving records, the listing and deletion page methods, and payload
// fetches from a real HTTP peer on 127.0.0.1.
#include "updater/plugin/testing/PayloadServer.h"
#include "updater/plugin/testing/PluginTestSupport.h"

#include "updater/DomainError.h"

#include <httplib.h>

#include <thread>

namespace updater::plugin::test {
namespace {

class PreviewRegistryTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    configure({{"allowPreview", true}});
  }

  PreviewRegistry& registry() { return parts().previewRegistry; }

  // A bundle installed in the store: its folder with an index page and its record.
  void install(const std::string& id, const std::string& version, BundleStatus status = BundleStatus::PENDING) {
    afterLaunchCleanup();
    writeFile(bundles() / id / "index.html", "<html>" + id + "</html>");
    core().saveBundleInfo(id, BundleInfo(id, version, status, std::chrono::system_clock::now(), ""));
  }
  json stored() { return defaults->object(PreviewRegistry::previewSessionsDefaultsKey).value_or(json()); }
  void store(const json& registry) {
    defaults->set(PreviewRegistry::previewSessionsDefaultsKey, registry);
    defaults->synchronize();
  }
  std::vector<std::string> ids(const std::vector<json>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e["id"]);
    return out;
  }
};

TEST(PreviewTextTest, CleaningAndAddressChecks) {
  struct Clean {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Clean cleans[] = {{std::nullopt, std::nullopt}, {" \t\n ", std::nullopt}, {"  NULL \n", std::nullopt},
                          {"Undefined", std::nullopt},  {"  My Preview ", "My Preview"}, {"nullish", "nullish"},
                          {"\u2028name\u00a0", "name"}};
  for (const auto& c : cleans) EXPECT_EQ(PreviewRegistry::cleanPreviewValue(c.in), c.out) << c.in.value_or("<none>");

  struct Address {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Address addresses[] = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {" https://example.test/p.json \n", "https://example.test/p.json"},
      {"http://127.0.0.1:9/p?x=1#f", "http://127.0.0.1:9/p?x=1#f"},
      {"ftp://example.test/p.json", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"HTTPS://example.test/p.json", std::nullopt},
      {"https:/p.json", std::nullopt},
      {"https://", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"not a url", std::nullopt},
      {"https://exa mple.test/", std::nullopt},
      // No user name or password: the address is stored, listed to the page and logged.
      {"https://user:secret@example.test/p.json", std::nullopt},
      {"https://user@example.test/p.json", std::nullopt},
      {"https://@example.test/p.json", std::nullopt},
      {"https://example.test/p.json?next=a@b", "https://example.test/p.json?next=a@b"},
      // A host name no longer than DNS allows (253 characters).
      {"https://" + std::string(248, 'a') + ".test/", "https://" + std::string(248, 'a') + ".test/"},
      {"https://" + std::string(249, 'a') + ".test/", std::nullopt},
      {"https://" + std::string(70 * 1024, 'a') + ".test/", std::nullopt},
  };
  for (const auto& a : addresses)
    EXPECT_EQ(PreviewRegistry::parsePreviewPayloadUrl(a.in), a.out) << a.in.value_or("<none>").substr(0, 80);
}

TEST_F(PreviewRegistryTest, ADamagedRegistryReadsAsWhatIsUsable) {
  start();
  defaults->set(PreviewRegistry::previewSessionsDefaultsKey, "not a dictionary");
  EXPECT_EQ(registry().readPreviewRegistry(), json::object());
  store({{"aaaaa11111", {{"name", "kept"}}}, {"bbbbb22222", 7}, {"ccccc33333", json::array()}});
  EXPECT_EQ(registry().readPreviewRegistry(), (json{{"aaaaa11111", {{"name", "kept"}}}}));
}

TEST_F(PreviewRegistryTest, ListingPrunesRecordsWithoutABundleAndSortsByLastUse) {
  start();
  install("aaaaa11111", "1.0.0");
  install("bbbbb22222", "2.0.0");
  install("ddddd44444", "4.0.0", BundleStatus::ERROR);
  install("eeeee55555", "5.0.0", BundleStatus::DELETED);
  store({{"aaaaa11111", {{"lastUsedAt", "2026-01-01T10:00:00.100Z"}, {"name", "  first "}, {"appId", "null"}}},
         {"bbbbb22222", {{"lastUsedAt", "2026-01-01T10:00:00.101Z"}, {"payloadUrl", 42}}},
         {"builtin", {{"lastUsedAt", "2025-01-01T00:00:00.000Z"}}},
         {"ccccc33333", {{"lastUsedAt", "2027-01-01T00:00:00.000Z"}}},  // its folder is gone
         {"ddddd44444", json::object()},
         {"eeeee55555", json::object()},
         {"../../etc", json::object()}});
  auto entries = registry().listPreviewEntries();
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"bbbbb22222", "aaaaa11111", "builtin"}));
  EXPECT_EQ(entries[1]["name"], "first");
  EXPECT_FALSE(entries[1].contains("appId"));
  EXPECT_FALSE(entries[0].contains("payloadUrl"));
  EXPECT_EQ(entries[1]["bundle"]["version"], "1.0.0");
  EXPECT_EQ(entries[0]["isActive"], false);
  EXPECT_TRUE(entries[0]["createdAt"].is_string()) << "a missing time reads as now";
  // The records without a usable bundle are gone for good.
  json left = stored();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_FALSE(left.contains("ccccc33333"));
  EXPECT_FALSE(left.contains("../../etc"));
  EXPECT_TRUE(left.contains("builtin"));
}

TEST_F(PreviewRegistryTest, RecordingCreatesUpdatesAndMovesRecords) {
  start();
  install("aaaaa11111", "1.0.0");
  install("bbbbb22222", "1.1.0");
  install("ccccc33333", "");
  defaults->set(PreviewRegistry::previewAppIdDefaultsKey, " com.example.preview ");
  defaults->set(PreviewRegistry::previewPayloadUrlDefaultsKey, "https://example.test/p.json");
  defaults->set(PreviewRegistry::previewNameDefaultsKey, "undefined");
  defaults->set(PreviewRegistry::previewSourceDefaultsKey, "qr");

  json entry = registry().recordPreviewSession(core().getBundleInfo("aaaaa11111"), std::nullopt);
  json a = stored()["aaaaa11111"];
  EXPECT_EQ(a["appId"], "com.example.preview");
  EXPECT_EQ(a["payloadUrl"], "https://example.test/p.json");
  EXPECT_EQ(a["name"], "1.0.0") << "no usable name: the version";
  EXPECT_EQ(a["source"], "qr");
  EXPECT_EQ(a["version"], "1.0.0");
  EXPECT_EQ(a["createdAt"], a["lastUsedAt"]);
  EXPECT_EQ(entry["id"], "aaaaa11111");
  EXPECT_EQ(entry["name"], "1.0.0");

  // Not the current bundle: its last use stays.
  json old = a;
  old["lastUsedAt"] = "2020-01-01T00:00:00.000Z";
  store({{"aaaaa11111", old}});
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a later millisecond
  registry().recordPreviewSession(core().getBundleInfo("aaaaa11111"), std::nullopt);
  EXPECT_EQ(stored()["aaaaa11111"]["lastUsedAt"], "2020-01-01T00:00:00.000Z");
  EXPECT_NE(stored()["aaaaa11111"]["updatedAt"], old["updatedAt"]);
  // The current bundle: its last use is now.
  ASSERT_TRUE(core().set("aaaaa11111"));
  registry().recordPreviewSession(core().getBundleInfo("aaaaa11111"), std::nullopt);
  EXPECT_NE(stored()["aaaaa11111"]["lastUsedAt"], "2020-01-01T00:00:00.000Z");

  // A move keeps what the old record said of the preview and drops the old record.
  defaults->removeObject(PreviewRegistry::previewAppIdDefaultsKey);
  json before = stored()["aaaaa11111"];
  registry().recordPreviewSession(core().getBundleInfo("bbbbb22222"), std::string("aaaaa11111"));
  json moved = stored();
  EXPECT_FALSE(moved.contains("aaaaa11111"));
  EXPECT_EQ(moved["bbbbb22222"]["createdAt"], before["createdAt"]);
  EXPECT_EQ(moved["bbbbb22222"]["appId"], "com.example.preview");
  EXPECT_EQ(moved["bbbbb22222"]["payloadUrl"], before["payloadUrl"]);
  EXPECT_EQ(moved["bbbbb22222"]["source"], "qr");
  EXPECT_EQ(moved["bbbbb22222"]["name"], "1.0.0");
  EXPECT_EQ(moved["bbbbb22222"]["version"], "1.1.0");

  // An empty version is the builtin one's name.
  defaults->removeObject(PreviewRegistry::previewNameDefaultsKey);
  registry().recordPreviewSession(core().getBundleInfo("ccccc33333"), std::nullopt);
  EXPECT_EQ(stored()["ccccc33333"]["version"], "builtin");
  EXPECT_EQ(stored()["ccccc33333"]["name"], "builtin");

  // A bundle without an entry still gets its record, and an entry made of its times.
  install("ddddd44444", "4.0.0", BundleStatus::ERROR);
  json failed = registry().recordPreviewSession(core().getBundleInfo("ddddd44444"), std::nullopt);
  EXPECT_TRUE(stored().contains("ddddd44444"));
  EXPECT_EQ(failed["createdAt"], failed["lastUsedAt"]);
  EXPECT_EQ(failed["isActive"], false);
  EXPECT_FALSE(failed.contains("name"));
}

TEST_F(PreviewRegistryTest, ConcurrentRecordingsLoseNoRecord) {
  start();
  std::vector<std::string> made;
  for (int i = 0; i < 8; ++i) {
    std::string id = "bundle" + std::to_string(1000 + i);
    install(id, "1.0." + std::to_string(i));
    made.push_back(id);
  }
  std::vector<std::thread> threads;
  for (const auto& id : made)
    threads.emplace_back([&, id] {
      for (int round = 0; round < 20; ++round) registry().recordPreviewSession(core().getBundleInfo(id), std::nullopt);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored().size(), made.size());
}

TEST_F(PreviewRegistryTest, ListAndDeleteFromThePage) {
  start();
  install("aaaaa11111", "1.0.0");
  install("bbbbb22222", "2.0.0");
  install("ccccc33333", "3.0.0");
  store({{"aaaaa11111", {{"name", "a"}}}, {"bbbbb22222", {{"name", "b"}}}, {"ccccc33333", {{"name", "c"}}},
         {"builtin", {{"name", "live"}}}});
  auto listed = call("listPreviews");
  ASSERT_TRUE(listed.success) << listed.errorMessage;
  EXPECT_EQ(listed.data["previews"].size(), 4u);
  EXPECT_EQ(listed.data["currentBundle"]["id"], "builtin");
  EXPECT_FALSE(listed.data.contains("current")) << "no session: nothing is active";
  EXPECT_FALSE(listed.data.contains("liveBundle"));

  // The live (preview fallback) and the next bundle keep their folders.
  ASSERT_TRUE(core().setPreviewFallbackBundle("aaaaa11111"));
  ASSERT_TRUE(core().setNextBundle("bbbbb22222"));
  EXPECT_EQ(call("listPreviews").data["liveBundle"]["id"], "aaaaa11111");
  struct Case {
    const char* id;
    bool removed;
    bool deleted;
  };
  const Case cases[] = {{"aaaaa11111", true, false}, {"bbbbb22222", true, false}, {"builtin", true, false},
                        {"ccccc33333", true, true},  {"ccccc33333", false, false}, {"zzzzz99999", false, false}};
  for (const auto& c : cases) {
    auto answer = call("deletePreview", {{"id", c.id}});
    ASSERT_TRUE(answer.success) << c.id << answer.errorMessage;
    EXPECT_EQ(answer.data, (json{{"removed", c.removed}, {"deleted", c.deleted}})) << c.id;
  }
  EXPECT_TRUE(fs::exists(bundles() / "aaaaa11111"));
  EXPECT_TRUE(fs::exists(bundles() / "bbbbb22222"));
  EXPECT_FALSE(fs::exists(bundles() / "ccccc33333"));
  EXPECT_EQ(core().getBundleInfo("ccccc33333").getStatus(), "deleted") << "the record stays, deleted";
  EXPECT_EQ(stored(), json::object());

  EXPECT_EQ(call("deletePreview").errorMessage, "deletePreview called without id");
  EXPECT_EQ(call("deletePreview", {{"id", ""}}).errorMessage, "deletePreview called without id");
  // During a session the running preview is refused.
  store({{"aaaaa11111", {{"name", "a"}}}});
  ASSERT_TRUE(core().set("aaaaa11111"));
  context().update([](UpdaterFields& f) { f.previewSessionEnabled = true; });
  EXPECT_EQ(call("listPreviews").data["current"]["id"], "aaaaa11111");
  EXPECT_EQ(call("deletePreview", {{"id", "aaaaa11111"}}).errorMessage, "Cannot delete the active preview");
  EXPECT_TRUE(stored().contains("aaaaa11111"));
}

TEST_F(PreviewRegistryTest, WithoutAllowPreviewTheMethodsRefuse) {
  configure({{"allowPreview", false}});
  start();
  const std::string tail = " not allowed. Set allowPreview to true in your config to enable it.";
  EXPECT_EQ(call("listPreviews").errorMessage, "listPreviews" + tail);
  EXPECT_EQ(call("deletePreview", {{"id", "aaaaa11111"}}).errorMessage, "deletePreview" + tail);
}


TEST(PreviewPayloadTest, FetchesDecodesAndTurnsFailuresIntoMessages) {
  PayloadServer server;
  PreviewPayloadClient client;
  server.answer("/ok", {200, R"({"version": "1.2.0", "url": "https://x.test/a.zip", "checksum": "ab", "sessionKey": "k",
                                 "manifest": [{"file_name": "index.html", "file_hash": "h", "download_url": "https://x.test/i"}],
                                 "error": "kept", "extra": {"ignored": true}})"});
  PreviewPayload payload = client.fetchPreviewPayload(server.url("/ok"));
  EXPECT_EQ(payload.version, "1.2.0");
  EXPECT_EQ(payload.url, "https://x.test/a.zip");
  EXPECT_EQ(payload.checksum, "ab");
  EXPECT_EQ(payload.sessionKey, "k");
  ASSERT_TRUE(payload.manifest);
  EXPECT_EQ(payload.manifest->at(0).file_name, "index.html");
  EXPECT_EQ(payload.error, "kept") << "a 2xx answer with an error text is a payload like any other";
  EXPECT_EQ(server.accept(), "application/json");
  EXPECT_EQ(server.userAgent().find("DrovikUpdater"), std::string::npos);

  struct Case {
    const char* name;
    PayloadServer::Answer answer;
    std::optional<std::string> message;  // none: a decoding or transport failure of its own words
  };
  const Case cases[] = {
      {"404 with message and error", {404, R"({"message": "gone away", "error": "not_found"})"}, "gone away"},
      {"403 with error only", {403, R"({"error": "forbidden"})"}, "forbidden"},
      {"410 with neither", {410, R"({"other": 1})"}, "Preview payload request failed with HTTP 410"},
      {"500 empty", {500, ""}, ""},
      {"503 plain text", {503, "down for maintenance"}, "down for maintenance"},
      {"502 not UTF-8", {502, std::string("\xff\xfe\x80 bad", 6)}, "Preview payload request failed with HTTP 502"},
      {"200 not JSON", {200, "<html>"}, "The given data was not valid JSON."},
      {"200 a JSON array", {200, "[1, 2]"}, std::nullopt},
      {"200 a version that is a number", {200, R"({"version": 12})"}, std::nullopt},
      {"200 empty", {200, ""}, "The given data was not valid JSON."},
      {"200 too large", {200, "{\"version\": \"" + std::string(2 * 1024 * 1024, 'v') + "\"}"}, std::nullopt},
  };
  for (const auto& c : cases) {
    server.answer("/case", c.answer);
    try {
      client.fetchPreviewPayload(server.url("/case"));
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::exception& e) {
      if (c.message) {
        EXPECT_EQ(std::string(e.what()), *c.message) << c.name;
      }
    }
  }
}

TEST(PreviewPayloadTest, AServerThatDoesNotAnswerInTimeIsCancelled) {
  PayloadServer server;
  PreviewPayloadClient client;
  client.setTimeoutForTesting(std::chrono::milliseconds(300));
  server.answer("/slow", {200, R"({"version": "9.9.9"})", std::chrono::milliseconds(1500)});
  const auto started = std::chrono::steady_clock::now();
  try {
    client.fetchPreviewPayload(server.url("/slow"));
    ADD_FAILURE() << "no time-out";
  } catch (const DomainError& e) {
    EXPECT_EQ(std::string(e.what()), "Preview payload request timed out");
    EXPECT_EQ(e.domain(), "HalvioUpdaterPreview");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  // The next fetch is not answered by the late one.
  server.answer("/fast", {200, R"({"version": "1.0.0"})"});
  EXPECT_EQ(client.fetchPreviewPayload(server.url("/fast")).version, "1.0.0");
}

TEST(PreviewPayloadTest, OnlyHttpIsFetched) {
  platform::testing::TempDir dir("halvio-payload");
  writeFile(dir / "payload.json", R"({"version": "6.6.6"})");
  PreviewPayloadClient client;
  EXPECT_ANY_THROW(client.fetchPreviewPayload("file://" + (dir / "payload.json").string()));
}

}  // namespace
}  // namespace updater::plugin::test
